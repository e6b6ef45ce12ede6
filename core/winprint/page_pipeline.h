#pragma once
// Pages rendered one ahead of the printer: a thread of its own renders the next page while the
// caller draws and sends the one before. At most two page images exist (the one the caller holds
// and the one being rendered or waiting for it), whatever the page count. What the render thread
// logs for a page is held with the page and written when the caller takes it, so the job's log
// reads as if each page had been rendered just before it was sent.
//
//   PagePipeline pages(render, {0, 1, 2}, std::move(first_image));
//   for (int i = 0; i < 3; ++i) {
//     PagePipeline::Page page = pages.next();
//     if (page.image) send(*page.image);   // null: the page failed to render
//     pages.release();                        // optional: done with the image before next()
//   }
//
// Leaving early (an error while sending, an exception) is safe: the destructor stops the render
// thread after the page it is on and waits for it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "log/held_lines.h"
#include "pdf/page_image.h"
#include "pdf/render.h"

namespace zembrit::winprint {

class PagePipeline {
 public:
  // Renders the page with the index into the image (reusing its memory); an error leaves the
  // page out. Called on the render thread, one page at a time.
  using Render = std::function<Result<void>(int index, pdf::PageImage& image)>;

  // Renders the pages of `order` in turn. `first`, when given, is order[0] already rendered: it
  // is handed out first as it is. Without `ahead`, one page image is used: each page is rendered
  // once the caller has given the one before back (by calling next()), the first one at once.
  PagePipeline(Render render, std::vector<int> order, std::optional<pdf::PageImage> first = std::nullopt,
               bool ahead = true);
  ~PagePipeline();
  PagePipeline(const PagePipeline&) = delete;
  PagePipeline& operator=(const PagePipeline&) = delete;

  struct Page {
    int index = -1;
    // The rendered page, valid until the next call of next(); null when it failed to render.
    const pdf::PageImage* image = nullptr;
  };
  // The next page of `order`, once rendered; its rendering's log lines are written first. What
  // the render function threw is thrown here, in the page's turn. No call past the end of `order`.
  Page next();
  // Gives the page taken last back before the next call of next(), once the caller is done with
  // its image: rendering in turn, the next page then renders while the caller finishes this one
  // (ends the printer's page). The image must not be used after this.
  void release();

 private:
  struct Item {
    int index = -1;
    pdf::PageImage* image = nullptr;
    bool rendered = false;
    std::vector<log::Record> lines;
    std::exception_ptr thrown;
  };

  void run();
  Item render_one(int index, pdf::PageImage* image);

  Render render_;
  std::vector<int> order_;
  pdf::PageImage buffers_[2];
  std::size_t start_ = 0;  // the first page the thread renders
  std::size_t taken_ = 0;  // pages handed out by next()

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pdf::PageImage*> free_;  // buffers neither rendered into nor held by the caller
  std::deque<Item> ready_;             // rendered pages in order, not yet taken
  pdf::PageImage* held_ = nullptr;     // the caller's page
  bool stop_ = false;      // the caller is gone: render nothing more
  bool finished_ = false;  // the render thread has ended
  std::thread thread_;
};

// PDF pages rendered band by band: the bands of the pages of `order`, top to bottom
// (PageRenderer::begin_page and next_band). With room for bands ahead (`ahead_bytes`), a thread of
// its own draws them into a few band images that go round, while the caller draws the band it
// holds and sends the page before; with none (0), next() draws each band in its turn on the
// caller's thread, into the image just given back, so that a band is filled, drawn and read by
// one processor while in its cache. Bands
// of about `band_bytes` keep a page's pixels in the processor's cache from drawing to sending, and
// the memory of the job small; a page that cannot be cut (or is drawn for debug images) is one
// band. At most kBandImages band images exist, and while bands are large no more are rendered
// ahead than `ahead_bytes` hold (a page in one band: one held, one rendered). What the render
// thread logs comes with the band it was logged for (a page's own lines with its first and last
// bands) and is written when the caller takes that band.
//
//   BandPipeline bands(renderer, {0, 1, 2}, 2 << 20, 40 << 20);
//   for (int i = 0; i < 3; ++i) {
//     BandPipeline::Band band = bands.next();
//     if (!band.image) continue;                 // the page failed to render
//     for (;;) { draw(*band.image); bands.release(); if (band.last) break; band = bands.next(); }
//   }
class BandPipeline {
 public:
  static constexpr std::size_t kBandImages = 3;

  BandPipeline(pdf::PageRenderer& renderer, std::vector<int> order, std::size_t band_bytes, std::size_t ahead_bytes);
  ~BandPipeline();
  BandPipeline(const BandPipeline&) = delete;
  BandPipeline& operator=(const BandPipeline&) = delete;

  struct Band {
    int index = -1;
    // The band, valid until release() or the next call of next(); null when the page failed: for
    // its first band, the page did not render at all.
    const pdf::PageImage* image = nullptr;
    bool first = false;  // the page's first band
    bool last = false;   // the page's last band
  };
  // The next band in order, once rendered; its log lines are written first. What rendering threw
  // is thrown here, in the band's turn. No call past the last band of the last page.
  Band next();
  // Gives the band taken last back, once the caller is done with its image.
  void release();

 private:
  struct Item {
    Band band;
    pdf::PageImage* image = nullptr;
    std::size_t bytes = 0;
    std::vector<log::Record> lines;
    std::exception_ptr thrown;
  };

  void run();
  // Renders the next band (a page that fails: its only item) into `item`; false after the last
  // band, or once the caller is gone.
  bool render_next(Item& item);
  // A free band image, once the bands ahead leave room for one of `bytes`; null once stopped.
  pdf::PageImage* take_image(std::size_t bytes);
  void give_back(pdf::PageImage* image);

  pdf::PageRenderer& renderer_;
  std::vector<int> order_;
  const std::size_t band_bytes_;
  const std::size_t ahead_bytes_;
  pdf::PageImage images_[kBandImages];
  // The rendering side's own (the render thread's, or the caller's without one): the next page
  // of `order_`, and the page being cut into bands.
  std::size_t position_ = 0;
  bool in_page_ = false;
  int index_ = -1;
  std::uint32_t rows_ = 0;
  std::size_t expected_ = 0;  // bytes of the next band, as far as known

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pdf::PageImage*> free_;
  std::deque<Item> ready_;
  pdf::PageImage* held_ = nullptr;
  std::size_t held_bytes_ = 0;
  std::size_t ready_bytes_ = 0;
  bool whole_page_ = false;  // the page being rendered is one band
  bool stop_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace zembrit::winprint
