#pragma once
// Memory for page-sized buffers (page images, their compressed lines, a PDF page's drawing):
// large blocks are mapped whole huge pages at a time, where the system allows, and kept when
// freed, for the next buffer of about the same size to reuse. Memory fresh from the system is
// slow to touch the first time (the system clears every page of it), more so in 4 KiB pages.
// Small blocks come from malloc. Thread-safe.
//
// The blocks kept are bounded in count and bytes. Blocks are kept for the next job, which
// start_job() marks: a buffer that no kept block fits unmaps the blocks kept from before it (the
// last job's buffers that this job does not reuse), so that a job after a different one holds no
// more than its own buffers. release() unmaps the kept blocks, but for the memory it is asked to
// keep resident: the blocks kept last that fit it whole stay as they are (a job's band-sized
// buffers: the next job finds them touched), and what is left of it keeps the start of the
// newest block that did not fit, mapped whole, so that the next buffer of its size has that much
// memory already touched (the rest of it is given back to the system).

#include <cstddef>
#include <mutex>
#include <vector>

namespace zembrit {

class KeptBlocks {
 public:
  // Blocks of at least this size are mapped.
  static constexpr std::size_t kLargeBlock = std::size_t{1} << 20;

  // Freed mappings are kept for reuse, at most `max_blocks` of them and `max_bytes` in all.
  KeptBlocks(std::size_t max_blocks, std::size_t max_bytes)
      : max_blocks_(max_blocks), max_bytes_(max_bytes) {}
  ~KeptBlocks();  // unmaps the kept blocks; blocks still given out must have been freed
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;

  // 16-byte aligned as malloc's blocks; nullptr when there is no memory.
  void* allocate(std::size_t size);
  void* reallocate(void* block, std::size_t size);
  void free(void* block);

  // The blocks kept so far are from an earlier job from now on.
  void start_job();
  // Unmaps the kept blocks, but for up to `resident` bytes (whole huge pages): the blocks kept last
  // that fit whole, newest first, then the start of the newest other one, which stays mapped with
  // the rest of it given back.
  void release(std::size_t resident = 0);

  // Mappings kept for reuse right now, their bytes, and the bytes of them not given back to the
  // system (all but what release() gave back of a block it kept the start of); mappings made so
  // far.
  std::size_t kept_blocks();
  std::size_t kept_bytes();
  std::size_t kept_resident_bytes();
  std::size_t mappings_made();

 private:
  struct Mapping {
    void* base;
    std::size_t length;
    std::size_t job = 0;  // the job it was kept in
    std::size_t resident = 0;  // bytes at its start not given back (its length unless released)
  };
  Mapping map(std::size_t length);
  void given_back(Mapping mapping);

  const std::size_t max_blocks_;
  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::vector<Mapping> kept_;
  std::size_t kept_bytes_ = 0;
  std::size_t job_ = 0;
  std::size_t mappings_made_ = 0;
};

}  // namespace zembrit
