#include "winprint/page_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "pdf/render.h"
#include "tests/support/log_capture.h"
#include "tests/support/pdf_maker.h"
#include "winprint/print_test_util.h"

namespace zembrit::winprint {
namespace {

constexpr std::string_view kTarget = "zembrit::winprint";
using namespace std::chrono_literals;

// A one-way gate with a bounded wait, so that a broken pipeline fails the test instead of hanging it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// An image that says which page it is.
void fill(int index, pdf::PageImage& image) {
  image.width = static_cast<std::uint32_t>(index + 1);
  image.height = 1;
  image.pixels.assign(4 * image.width, static_cast<std::uint8_t>(index));
}

pdf::PageImage page_image(int index) {
  pdf::PageImage image;
  fill(index, image);
  return image;
}

TEST(PagePipeline, PagesComeInOrderWithTheirLinesAndAtMostTwoImages) {
  testing::LogCapture logs;
  std::atomic<const pdf::PageImage*> held{nullptr};
  std::atomic<bool> rendered_into_held{false};
  std::mutex seen_mutex;
  std::set<const pdf::PageImage*> images;
  const std::vector<int> order = {0, 1, 2, 3, 0, 1, 2, 3};
  {
    PagePipeline pages(
        [&](int index, pdf::PageImage& image) -> Result<void> {
          if (&image == held.load()) rendered_into_held = true;
          {
            std::lock_guard lock(seen_mutex);
            images.insert(&image);
          }
          log::debug(kTarget, "render {}", index);
          fill(index, image);
          log::debug(kTarget, "rendered {}", index);
          return {};
        },
        order, page_image(0));
    for (const int index : order) {
      held = nullptr;  // the caller's page is given back by next()
      const PagePipeline::Page page = pages.next();
      ASSERT_EQ(page.index, index);
      ASSERT_NE(page.image, nullptr);
      held = page.image;
      EXPECT_EQ(page.image->width, static_cast<std::uint32_t>(index + 1));
      EXPECT_EQ(page.image->pixels.at(0), index);
      log::debug(kTarget, "sent {}", index);
    }
  }
  EXPECT_FALSE(rendered_into_held);
  EXPECT_LE(images.size(), 2u);  // the first image given and one more, whatever the page count
  std::vector<std::string> expected = {"sent 0"};
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::string n = std::to_string(order[i]);
    expected.insert(expected.end(), {"render " + n, "rendered " + n, "sent " + n});
  }
  EXPECT_EQ(logs.messages(), expected);
}

TEST(PagePipeline, TheNextPageRendersWhileTheCallerHoldsThisOne) {
  Gate second_rendered;
  PagePipeline pages(
      [&](int index, pdf::PageImage& image) -> Result<void> {
        fill(index, image);
        if (index == 1) second_rendered.open();
        return {};
      },
      {0, 1, 2});
  const PagePipeline::Page first = pages.next();
  ASSERT_EQ(first.index, 0);
  // Page 1 renders while page 0 is still held (being sent): rendered in turn, it would never come.
  EXPECT_TRUE(second_rendered.wait());
  EXPECT_EQ(first.image->pixels.at(0), 0);  // untouched by that rendering
  EXPECT_EQ(pages.next().index, 1);
  EXPECT_EQ(pages.next().index, 2);
}

TEST(PagePipeline, InTurnTheFirstPageRendersAtOnceAndEachNextOneIntoTheSameImage) {
  Gate first_rendered;
  std::mutex seen_mutex;
  std::set<const pdf::PageImage*> images;
  std::atomic<int> rendered{0};
  std::atomic<const pdf::PageImage*> held{nullptr};
  std::atomic<bool> rendered_into_held{false};
  PagePipeline pages(
      [&](int index, pdf::PageImage& image) -> Result<void> {
        if (&image == held.load()) rendered_into_held = true;
        {
          std::lock_guard lock(seen_mutex);
          images.insert(&image);
        }
        fill(index, image);
        ++rendered;
        if (index == 0) first_rendered.open();
        return {};
      },
      {0, 1, 2}, std::nullopt, /*ahead=*/false);
  // Page 0 renders before the caller asks for it (while it sets up its printer).
  EXPECT_TRUE(first_rendered.wait());
  for (int index = 0; index < 3; ++index) {
    held = nullptr;
    const PagePipeline::Page page = pages.next();
    ASSERT_EQ(page.index, index);
    ASSERT_NE(page.image, nullptr);
    held = page.image;
    EXPECT_EQ(page.image->pixels.at(0), index);
  }
  EXPECT_FALSE(rendered_into_held);
  EXPECT_EQ(images.size(), 1u);  // one page image, however many pages
  EXPECT_EQ(rendered.load(), 3);
}

TEST(PagePipeline, InTurnAPageGivenBackEarlyLetsTheNextOneRenderBeforeItIsAskedFor) {
  Gate second_rendered;
  PagePipeline pages(
      [&](int index, pdf::PageImage& image) -> Result<void> {
        fill(index, image);
        if (index == 1) second_rendered.open();
        return {};
      },
      {0, 1, 2}, std::nullopt, /*ahead=*/false);
  ASSERT_EQ(pages.next().index, 0);
  pages.release();
  pages.release();  // nothing more to give back
  // Page 1 renders into the one image while the caller still ends page 0.
  EXPECT_TRUE(second_rendered.wait());
  const PagePipeline::Page second = pages.next();
  ASSERT_EQ(second.index, 1);
  ASSERT_NE(second.image, nullptr);
  EXPECT_EQ(second.image->pixels.at(0), 1);
  EXPECT_EQ(pages.next().index, 2);  // given back by next() as before
}

TEST(PagePipeline, AFailedPageIsLeftOutInItsTurnWhileThePageBeforeIsSent) {
  testing::LogCapture logs;
  Gate second_failed;
  PagePipeline pages(
      [&](int index, pdf::PageImage& image) -> Result<void> {
        if (index == 1) {
          log::error(kTarget, "Failed to load page {}", index + 1);
          second_failed.open();
          return fail("Failed to load page 2");
        }
        fill(index, image);
        return {};
      },
      {0, 1, 2}, page_image(0));
  const PagePipeline::Page first = pages.next();
  ASSERT_NE(first.image, nullptr);
  ASSERT_TRUE(second_failed.wait());
  log::debug(kTarget, "sent 0");  // page 0 is sent after page 1 failed; its line still comes later
  const PagePipeline::Page second = pages.next();
  EXPECT_EQ(second.index, 1);
  EXPECT_EQ(second.image, nullptr);
  const PagePipeline::Page third = pages.next();
  EXPECT_EQ(third.index, 2);
  ASSERT_NE(third.image, nullptr);
  EXPECT_EQ(third.image->pixels.at(0), 2);
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"sent 0", "Failed to load page 2"}));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to load page 2"));
}

TEST(PagePipeline, WhatARenderingThrowsIsThrownInItsTurn) {
  std::atomic<int> renders{0};
  PagePipeline pages(
      [&](int index, pdf::PageImage& image) -> Result<void> {
        ++renders;
        if (index == 1) throw std::bad_alloc();
        fill(index, image);
        return {};
      },
      {0, 1, 2, 3});
  EXPECT_EQ(pages.next().index, 0);
  EXPECT_THROW(pages.next(), std::bad_alloc);
  EXPECT_THROW(pages.next(), std::logic_error);  // nothing more comes, and nothing waits for it
  EXPECT_EQ(renders, 2);                         // the render thread stopped at the page that threw
}

TEST(PagePipeline, LeavingEarlyStopsTheRenderThread) {
  testing::LogCapture logs;
  struct Case {
    const char* name;
    bool leave_mid_render;  // else while the render thread waits for a free image
  } cases[] = {{"waiting for an image", false}, {"mid-render", true}};
  for (const auto& c : cases) {
    logs.clear();
    std::atomic<int> renders{0};
    Gate rendering, finish, done;
    auto pages = std::make_unique<PagePipeline>(
        [&](int index, pdf::PageImage& image) -> Result<void> {
          ++renders;
          log::debug(kTarget, "render {}", index);
          fill(index, image);
          if (index == 1) {
            rendering.open();
            if (c.leave_mid_render) {
              EXPECT_TRUE(finish.wait());
            }
            done.open();
          }
          return {};
        },
        std::vector<int>{0, 1, 2, 3}, page_image(0));
    ASSERT_EQ(pages->next().index, 0);  // held, like a page being sent when sending fails
    ASSERT_TRUE(rendering.wait()) << c.name;
    if (!c.leave_mid_render) {
      ASSERT_TRUE(done.wait()) << c.name;
    }
    std::thread leave([&] { pages.reset(); });
    finish.open();
    leave.join();
    EXPECT_EQ(renders, 1) << c.name;      // page 2 never started
    EXPECT_TRUE(logs.messages().empty()) << c.name;  // pages never sent log nothing
  }
}

// A real document's pages (text and curves over a whole A4 page at 300 dpi, and a page that cannot
// be cut, a line from corner to corner) through the band pipeline: each page's bands come top to
// bottom, first and last marked, each within the bytes asked for where the page can be cut; a
// page that fails to load is one band without an image; the pages' own log lines come with their
// first and last bands; and leaving in the middle of a page stops the render thread.
TEST(BandPipeline, BandsComeTopToBottomWithTheirPagesLines) {
  test::use_built_pdfium();
  const std::string pdf = testing::make_pdf({{595, 842, testing::text_and_vector_content(595, 842, 0)},
                                             {595, 842, "0 0 1 RG 2 w 20 20 m 575 822 l S\n"},
                                             {595, 842, testing::text_and_vector_content(595, 842, 1)}});
  auto renderer = pdf::PageRenderer::open(pdf, 300, 210, 297, pdf::PixelLayout::rgb, pdf::Edges::hard);
  ASSERT_TRUE(renderer);
  constexpr std::size_t kBandBytes = (std::size_t{2} << 20) - 64;
  testing::LogCapture logs;
  {
    BandPipeline bands(*renderer, {0, 1, 7, 2}, kBandBytes, std::size_t{40} << 20);
    for (int index : {0, 1, 7, 2}) {
      BandPipeline::Band band = bands.next();
      ASSERT_EQ(band.index, index);
      ASSERT_TRUE(band.first);
      if (index == 7) {
        EXPECT_FALSE(band.image);
        EXPECT_TRUE(band.last);
        EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to load page 8"));
        continue;
      }
      ASSERT_TRUE(band.image);
      EXPECT_TRUE(logs.contains("Processing page " + std::to_string(index + 1) + " of 3"));
      std::uint32_t next_row = 0, count = 0;
      for (;;) {
        ++count;
        EXPECT_EQ(band.index, index);
        EXPECT_EQ(band.first, count == 1);
        EXPECT_EQ(band.image->top, next_row);
        EXPECT_EQ(band.image->width, 2479u);
        if (index != 1) {
          EXPECT_LE(band.image->pixels.size(), kBandBytes);
        }
        next_row += band.image->height;
        const std::size_t closed = logs.count("Closing PDF page");
        bands.release();
        if (band.last) break;
        EXPECT_EQ(logs.count("Closing PDF page"), closed) << "the page is closed with its last band";
        band = bands.next();
        ASSERT_TRUE(band.image);
      }
      EXPECT_EQ(next_row, 3508u);
      EXPECT_EQ(count > 1, index != 1) << "page " << index + 1 << " in " << count << " bands";
    }
  }
  EXPECT_EQ(logs.count("Closing PDF page"), 3u);
  {
    // Left in the middle of the first page.
    BandPipeline bands(*renderer, {0, 2}, kBandBytes, std::size_t{40} << 20);
    BandPipeline::Band band = bands.next();
    ASSERT_TRUE(band.image && !band.last);
  }
  // The renderer is free again for a page of its own.
  EXPECT_TRUE(renderer->render_page(2));
}

}  // namespace
}  // namespace zembrit::winprint
