#include "base/allocator.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace zembrit::allocator {

void tune() {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  // Fixed values also turn off glibc's own adjusting of both, which follows the last freed
  // mapping and trims the heap back below it at once.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytes));
#endif
}

}  // namespace zembrit::allocator
