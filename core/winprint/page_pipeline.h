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

}  // namespace zembrit::winprint
