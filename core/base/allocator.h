#pragma once
// Settings of the process's memory allocator, made once at program start.

namespace zembrit::allocator {

// Blocks below kLargeBlockBytes come from the heap instead of a mapping of their own, and up to
// kKeptFreeBytes of freed memory stay at a heap's top. A request that carries a document of
// megabytes makes several blocks of that size; without this, each block is a fresh mapping (or
// freshly trimmed heap) whose every page faults in again, on every request.
inline constexpr unsigned long kLargeBlockBytes = 16ul << 20;
inline constexpr unsigned long kKeptFreeBytes = 32ul << 20;

// Applies the settings above (glibc's mallopt); nothing where the allocator has no such knobs.
void tune();

}  // namespace zembrit::allocator
