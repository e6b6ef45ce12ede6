#include "winprint/page_pipeline.h"

#include <stdexcept>
#include <system_error>
#include <utility>

namespace zembrit::winprint {

PagePipeline::PagePipeline(Render render, std::vector<int> order, std::optional<pdf::PageImage> first, bool ahead)
    : render_(std::move(render)), order_(std::move(order)) {
  // Rendering in turn, the thread has one image: it renders a page once the caller gives the
  // page before back, and the first one at once, while the caller gets its printer ready.
  free_ = {&buffers_[1], &buffers_[0]};
  if (!ahead) free_ = {&buffers_[0]};
  if (first && !order_.empty()) {
    buffers_[0] = std::move(*first);
    free_.pop_back();
    ready_.push_back(Item{order_[0], &buffers_[0], true, {}, nullptr});
    start_ = 1;
  }
  if (start_ >= order_.size()) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: next() renders each page in its turn instead.
  }
}

PagePipeline::~PagePipeline() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

PagePipeline::Item PagePipeline::render_one(int index, pdf::PageImage* image) {
  Item item{index, image, false, {}, nullptr};
  log::HeldLines held;
  try {
    item.rendered = render_(index, *image).has_value();
  } catch (...) {
    item.thrown = std::current_exception();
  }
  item.lines = held.take();
  return item;
}

void PagePipeline::run() {
  auto finish = [&] {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  };
  for (std::size_t i = start_; i < order_.size(); ++i) {
    pdf::PageImage* image = nullptr;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !free_.empty(); });
      if (stop_) break;
      image = free_.back();
      free_.pop_back();
    }
    Item item = render_one(order_[i], image);
    const bool thrown = item.thrown != nullptr;
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(item));
    }
    changed_.notify_all();
    if (thrown) break;  // the caller ends the job when it reaches that page
  }
  finish();
}

void PagePipeline::release() {
  {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    free_.push_back(held_);
    held_ = nullptr;
  }
  changed_.notify_all();
}

PagePipeline::Page PagePipeline::next() {
  if (taken_ >= order_.size()) throw std::logic_error("PagePipeline::next past the last page");
  Item item;
  {
    std::unique_lock lock(mutex_);
    if (held_) {
      free_.push_back(held_);
      held_ = nullptr;
      changed_.notify_all();
    }
    if (!thread_.joinable() && ready_.empty()) {
      // Rendering in turn on this thread, into the image just given back.
      pdf::PageImage* image = free_.back();
      free_.pop_back();
      lock.unlock();
      item = render_one(order_[taken_], image);
      lock.lock();
    } else {
      changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
      if (ready_.empty()) throw std::logic_error("PagePipeline::next after a page that threw");
      item = std::move(ready_.front());
      ready_.pop_front();
    }
    held_ = item.image;
  }
  ++taken_;
  log::replay(std::move(item.lines));
  if (item.thrown) std::rethrow_exception(item.thrown);
  return Page{item.index, item.rendered ? item.image : nullptr};
}

BandPipeline::BandPipeline(pdf::PageRenderer& renderer, std::vector<int> order, std::size_t band_bytes,
                           std::size_t ahead_bytes)
    : renderer_(renderer), order_(std::move(order)), band_bytes_(band_bytes), ahead_bytes_(ahead_bytes) {
  for (auto& image : images_) free_.push_back(&image);
  if (order_.empty() || ahead_bytes_ == 0) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: next() renders each band in its turn instead.
  }
}

BandPipeline::~BandPipeline() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  renderer_.end_page();
}

pdf::PageImage* BandPipeline::take_image(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  // Bands ahead of the caller's: as many as there are images (of a page in one band, one), while
  // they and the next fit the room for them; one at least.
  changed_.wait(lock, [&] {
    const std::size_t ahead = ready_.size() + (held_ ? 1 : 0);
    if (stop_ || (!free_.empty() && ahead == 0)) return true;
    return !free_.empty() && (!whole_page_ || ahead <= 1) && ready_bytes_ + held_bytes_ + bytes <= ahead_bytes_;
  });
  if (stop_) return nullptr;
  pdf::PageImage* image = free_.back();
  free_.pop_back();
  return image;
}

void BandPipeline::give_back(pdf::PageImage* image) {
  std::lock_guard lock(mutex_);
  free_.push_back(image);
}

bool BandPipeline::render_next(Item& item) {
  log::HeldLines held;
  try {
    if (!in_page_) {
      if (position_ >= order_.size()) return false;
      index_ = order_[position_++];
      item.band.index = index_;
      item.band.first = true;
      auto shape = renderer_.begin_page(index_);
      if (!shape) {
        item.band.last = true;
        item.lines = held.take();
        return true;
      }
      in_page_ = true;
      // Rows of about band_bytes, whole rows of the page as drawn.
      const std::size_t stride = std::max<std::size_t>(shape->stride(), 1);
      rows_ = static_cast<std::uint32_t>(std::min<std::size_t>(std::max<std::size_t>(16, band_bytes_ / stride), UINT32_MAX));
      whole_page_ = shape->drawn_height() <= rows_;
      // After a band larger than that (a page that could not be cut), the next page is expected
      // to be as large, until it shows otherwise: large pages render one ahead only while two fit.
      expected_ = std::max(std::min<std::size_t>(rows_, shape->drawn_height()) * stride,
                           std::min(expected_, shape->stride() * shape->drawn_height()));
    }
    item.band.index = index_;
    pdf::PageImage* image = take_image(expected_);
    if (!image) return false;
    item.image = image;
    if (renderer_.next_band(rows_, *image)) {
      item.band.image = image;
      item.bytes = image->pixels.size();
      expected_ = item.bytes;
      item.band.last = renderer_.page_done();
    } else {
      // The page fails here: the caller ends it with what it has.
      give_back(image);
      item.image = nullptr;
      item.band.last = true;
    }
    if (item.band.last) {
      renderer_.end_page();
      in_page_ = false;
    }
  } catch (...) {
    renderer_.end_page();
    in_page_ = false;
    position_ = order_.size();  // nothing after it
    if (item.image) give_back(item.image);
    item.image = nullptr;
    item.band.image = nullptr;
    item.band.last = true;
    item.thrown = std::current_exception();
  }
  item.lines = held.take();
  return true;
}

void BandPipeline::run() {
  for (;;) {
    Item item;
    if (!render_next(item)) break;
    const bool thrown = item.thrown != nullptr;
    {
      std::lock_guard lock(mutex_);
      ready_bytes_ += item.bytes;
      ready_.push_back(std::move(item));
    }
    changed_.notify_all();
    if (thrown) break;  // the caller ends the job when it reaches that band
  }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

void BandPipeline::release() {
  {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    free_.push_back(held_);
    held_ = nullptr;
    held_bytes_ = 0;
  }
  changed_.notify_all();
}

BandPipeline::Band BandPipeline::next() {
  release();
  Item item;
  if (!thread_.joinable()) {
    // Rendering in turn on this thread, into the image just given back.
    if (!render_next(item)) throw std::logic_error("BandPipeline::next past the last band");
  } else {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
    if (ready_.empty()) throw std::logic_error("BandPipeline::next past the last band");
    item = std::move(ready_.front());
    ready_.pop_front();
    ready_bytes_ -= item.bytes;
  }
  {
    std::lock_guard lock(mutex_);
    held_ = item.image;
    held_bytes_ = item.bytes;
  }
  changed_.notify_all();
  log::replay(std::move(item.lines));
  if (item.thrown) std::rethrow_exception(item.thrown);
  return item.band;
}

}  // namespace zembrit::winprint
