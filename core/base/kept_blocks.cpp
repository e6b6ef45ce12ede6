#include "base/kept_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zembrit {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Every block starts with this header; blocks stay 16-byte aligned as malloc's are. A mapped
// block begins at the start of its mapping plus kMappedOffset.
struct Header {
  std::size_t mapping_length;  // 0 for a block from malloc
  std::size_t size;            // bytes asked for
};
constexpr std::size_t kHeader = 16;
static_assert(sizeof(Header) == kHeader);
constexpr std::size_t kMappedOffset = 64;  // keeps the caller's memory cache-line aligned

Header* header_of(void* block) {
  return reinterpret_cast<Header*>(static_cast<unsigned char*>(block) - kHeader);
}

void unmap(void* base, std::size_t length) { munmap(base, length); }

}  // namespace

KeptBlocks::~KeptBlocks() { release(); }

std::size_t KeptBlocks::kept_blocks() {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

std::size_t KeptBlocks::kept_bytes() {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

std::size_t KeptBlocks::kept_resident_bytes() {
  std::lock_guard lock(mutex_);
  std::size_t bytes = 0;
  for (const Mapping& m : kept_) bytes += m.resident;
  return bytes;
}

std::size_t KeptBlocks::mappings_made() {
  std::lock_guard lock(mutex_);
  return mappings_made_;
}

void KeptBlocks::start_job() {
  std::lock_guard lock(mutex_);
  ++job_;
}

void KeptBlocks::release(std::size_t resident) {
  std::vector<Mapping> kept;
  {
    std::lock_guard lock(mutex_);
    kept.swap(kept_);
    kept_bytes_ = 0;
  }
  resident &= ~(kHugePage - 1);
  // The blocks the next job takes first are the ones kept last: those that fit stay whole.
  std::vector<Mapping> staying;
  for (auto it = kept.rbegin(); it != kept.rend() && resident > 0; ++it) {
    if (it->length > resident) continue;
    resident -= it->length;
    staying.push_back(*it);
    it->base = nullptr;
  }
  // What is left keeps the start of the newest other block.
  for (auto it = kept.rbegin(); it != kept.rend() && resident > 0; ++it) {
    if (!it->base) continue;
    madvise(static_cast<unsigned char*>(it->base) + resident, it->length - resident, MADV_DONTNEED);
    it->resident = resident;
    staying.push_back(*it);
    it->base = nullptr;
    break;
  }
  if (!staying.empty()) {
    std::lock_guard lock(mutex_);
    // In the order they were kept.
    for (auto it = staying.rbegin(); it != staying.rend(); ++it) {
      kept_.push_back(*it);
      kept_bytes_ += it->length;
    }
  }
  for (const Mapping& m : kept) {
    if (m.base) unmap(m.base, m.length);
  }
}

// A mapping of at least `length` bytes: a kept one, else a new one.
KeptBlocks::Mapping KeptBlocks::map(std::size_t length) {
  std::vector<Mapping> dropped;
  {
    std::lock_guard lock(mutex_);
    // The smallest kept mapping that fits without wasting more than half of it.
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->length >= length && it->length / 2 <= length && (best == kept_.end() || it->length < best->length)) {
        best = it;
      }
    }
    if (best != kept_.end()) {
      const Mapping found = *best;
      kept_bytes_ -= found.length;
      kept_.erase(best);
      return found;
    }
    // None fits: what an earlier job left and this one has not taken goes.
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->job == job_) {
        ++it;
        continue;
      }
      dropped.push_back(*it);
      kept_bytes_ -= it->length;
      it = kept_.erase(it);
    }
  }
  for (const Mapping& m : dropped) unmap(m.base, m.length);
  // Over-map by one huge page so that the mapping can start on a huge-page boundary.
  const std::size_t span = length + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return {nullptr, 0};
  {
    std::lock_guard lock(mutex_);
    ++mappings_made_;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t end = start + span;
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return {reinterpret_cast<void*>(aligned), length, 0};
}

// A mapping no longer in use: kept while the bounds allow, else unmapped.
void KeptBlocks::given_back(Mapping mapping) {
  {
    std::lock_guard lock(mutex_);
    mapping.job = job_;
    mapping.resident = mapping.length;
    if (kept_.size() < max_blocks_ && kept_bytes_ + mapping.length <= max_bytes_) {
      kept_.push_back(mapping);
      kept_bytes_ += mapping.length;
      return;
    }
  }
  unmap(mapping.base, mapping.length);
}

void* KeptBlocks::allocate(std::size_t size) {
  if (size > SIZE_MAX - kHugePage - kMappedOffset) return nullptr;
  if (size < kLargeBlock) {
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!raw) return nullptr;
    *reinterpret_cast<Header*>(raw) = Header{0, size};
    return raw + kHeader;
  }
  const std::size_t length = (size + kMappedOffset + kHugePage - 1) & ~(kHugePage - 1);
  const Mapping mapping = map(length);
  if (!mapping.base) return nullptr;
  unsigned char* block = static_cast<unsigned char*>(mapping.base) + kMappedOffset;
  *header_of(block) = Header{mapping.length, size};
  return block;
}

void KeptBlocks::free(void* block) {
  if (!block) return;
  const Header header = *header_of(block);
  if (header.mapping_length == 0) {
    std::free(static_cast<unsigned char*>(block) - kHeader);
    return;
  }
  given_back({static_cast<unsigned char*>(block) - kMappedOffset, header.mapping_length, 0});
}

void* KeptBlocks::reallocate(void* block, std::size_t size) {
  if (!block) return allocate(size);
  const Header header = *header_of(block);
  if (header.mapping_length == 0 && size < kLargeBlock) {
    auto* raw = static_cast<unsigned char*>(std::realloc(static_cast<unsigned char*>(block) - kHeader, size + kHeader));
    if (!raw) return nullptr;
    reinterpret_cast<Header*>(raw)->size = size;
    return raw + kHeader;
  }
  if (header.mapping_length != 0 && size + kMappedOffset <= header.mapping_length && size >= kLargeBlock) {
    header_of(block)->size = size;
    return block;
  }
  void* moved = allocate(size);
  if (!moved) return nullptr;
  std::memcpy(moved, block, std::min(size, header.size));
  free(block);
  return moved;
}

}  // namespace zembrit
