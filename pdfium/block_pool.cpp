/*
 * Adapts BlockPool to MuPDF's allocator: each callback casts the opaque user pointer back to the
 * pool and forwards the call to its allocate, reallocate or free.
 */
#include "block_pool.h"

namespace fpdf {
namespace {

void* pool_malloc(void* user, std::size_t size) { return static_cast<BlockPool*>(user)->allocate(size); }
void* pool_realloc(void* user, void* block, std::size_t size) {
  return static_cast<BlockPool*>(user)->reallocate(block, size);
}
void pool_free(void* user, void* block) { static_cast<BlockPool*>(user)->free(block); }

}  // namespace

fz_alloc_context BlockPool::allocator() { return fz_alloc_context{this, pool_malloc, pool_realloc, pool_free}; }

}  // namespace fpdf
