#pragma once
// Memory for one document's MuPDF context.
//
// Drawing a page asks for page-sized blocks (transparency groups, masks, decoded images) and
// gives them back at the end of the page. Memory fresh from the system is slow to touch the first
// time, more so in 4 KiB pages, so large blocks are mapped in huge pages where the system allows,
// and kept when freed, for the next page to reuse, until the pool is destroyed. Small blocks come
// from malloc.

#include <mupdf/fitz.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace fpdf {

class BlockPool {
 public:
  // Blocks of at least this size are mapped, whole huge pages at a time.
  static constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
  // Freed mappings kept for reuse, at most this many and this many bytes in all.
  static constexpr std::size_t kKeptBlocks = 4;
  static constexpr std::size_t kKeptBytes = std::size_t{128} << 20;

  BlockPool() = default;
  ~BlockPool();  // unmaps the kept blocks; blocks still given out must have been freed
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // The allocator to give fz_new_context; the pool must outlive that context.
  fz_alloc_context allocator();

  void* allocate(std::size_t size);
  void* reallocate(void* block, std::size_t size);
  void free(void* block);

  // Mappings kept for reuse right now (for tests).
  std::size_t kept_blocks();

 private:
  struct Mapping {
    void* base;
    std::size_t length;
  };
  Mapping map(std::size_t length);
  void unmap(Mapping mapping);

  std::mutex mutex_;
  std::vector<Mapping> kept_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace fpdf
