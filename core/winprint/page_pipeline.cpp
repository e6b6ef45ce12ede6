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

}  // namespace zembrit::winprint
