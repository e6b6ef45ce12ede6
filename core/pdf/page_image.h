#pragma once
// One rendered page: 8-bit R, G, B, A pixels, rows from top to bottom without gaps; or, for pages
// drawn opaque for printing, 8-bit R, G, B pixels with each row padded to a multiple of 4 bytes
// (the rows of a 24-bit device-independent bitmap).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/job_memory.h"

namespace zembrit::pdf {

// Memory for pixels: resize() leaves the bytes it adds as they are instead of zeroing them (a page
// is drawn over all of them right after, and zeroing a fresh page image costs as much as filling
// it); every other way of adding bytes sets them as usual. The memory comes from the blocks kept
// for the next job, so that page after page and job after job reuse the same page-sized blocks.
template <class T>
struct PixelAllocator : std::allocator<T> {
  using value_type = T;
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* block = job_memory::blocks().allocate(n * sizeof(T));
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t) noexcept { job_memory::blocks().free(p); }
  PixelAllocator() noexcept = default;
  template <class U>
  PixelAllocator(const PixelAllocator<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = PixelAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T, class U>
bool operator==(const PixelAllocator<T>&, const PixelAllocator<U>&) noexcept {
  return true;
}

using Pixels = std::vector<std::uint8_t, PixelAllocator<std::uint8_t>>;

// The same bytes as a plain byte vector.
inline bool operator==(const Pixels& a, const std::vector<std::uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

struct PageImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Pixels pixels;  // stride() * height bytes; resize() leaves new bytes unset
  // 4: R, G, B, A, pixel (x, y) at (width*y + x)*4; 3: R, G, B, pixel (x, y) at stride()*y + x*3.
  std::uint32_t channels = 4;
  // The size of the page at the rendering resolution, when it was drawn straight at the smaller
  // width x height it is printed at; 0 when it is width x height.
  std::uint32_t full_width = 0;
  std::uint32_t full_height = 0;
  // A band of a page: the rows it holds start at row `top` of the page drawn `page_rows` rows
  // high; `page_rows` is 0 when the image is the whole page.
  std::uint32_t top = 0;
  std::uint32_t page_rows = 0;

  // The rows of the page as drawn, and of the page it stands for at the rendering resolution.
  std::uint32_t drawn_height() const { return page_rows ? page_rows : height; }
  std::uint32_t page_width() const { return full_width ? full_width : width; }
  std::uint32_t page_height() const { return full_height ? full_height : drawn_height(); }
  bool whole() const { return top == 0 && drawn_height() == height; }

  std::size_t stride() const {
    return channels == 3 ? (std::size_t{width} * 3 + 3) / 4 * 4 : std::size_t{width} * 4;
  }
};

}  // namespace zembrit::pdf
