#pragma once
// Memory that print jobs leave for the next job, handed back to the system once no job has run
// for a while.
//
// A job's large buffers (page images, compressed pages, a PDF page's drawing) are page-sized,
// and memory fresh from the system costs the job the clearing of every page of it the first
// time it is touched. So what a job frees is kept for the next one: the blocks of blocks() (page
// images), what the registered holders keep (the PDF library's blocks, the raster device's
// compressed pages), and the allocator's free memory. When the grace has passed since the last
// job ended and no job is running, it goes back (one timer on the memory's Clock, re-armed by each
// job's end), all but a few MiB at the start of the last page image's block, which stay touched
// for the next job: the idle program is that much larger than after a job that kept nothing.
//
//   { job_memory::Job job;  print(...); }   // memory kept until the grace after the last job

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/kept_blocks.h"

namespace zembrit {

class Clock;

class JobMemory {
 public:
  // Functions that give back memory kept elsewhere: at most this many; on_release refuses more.
  static constexpr std::size_t kMaxHolders = 8;

  // Kept memory goes back `grace` after the last job's end, timed by `clock`, but for `resident`
  // bytes of the block blocks() kept last; blocks() keeps at most `max_blocks` blocks of
  // `max_bytes` in all.
  JobMemory(std::shared_ptr<const Clock> clock, std::chrono::milliseconds grace, std::size_t max_blocks,
            std::size_t max_bytes, std::size_t resident = 0);
  ~JobMemory();  // no job may be running; its kept blocks are unmapped (holders are not called)
  JobMemory(const JobMemory&) = delete;
  JobMemory& operator=(const JobMemory&) = delete;

  // The blocks jobs' large buffers come from.
  KeptBlocks& blocks() { return blocks_; }

  // A job running while it exists.
  class Job {
   public:
    explicit Job(JobMemory& memory);
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

   private:
    JobMemory& memory_;
  };

  // Adds a function that gives back memory kept elsewhere, called with each hand-back; adding one
  // twice adds it once. Past kMaxHolders it is refused with an error naming the bound: the caller
  // keeps nothing for the next job then.
  Result<void> on_release(void (*release)());

  // Jobs running now, and how many times kept memory has been handed back so far.
  int running();
  std::uint64_t releases();

  std::chrono::milliseconds grace();
  // Sets the time from the last job's end to the hand-back (tests use a short one).
  void set_grace(std::chrono::milliseconds grace);

 private:
  void started();
  void ended();
  void arm_locked(std::unique_lock<std::mutex>& lock);
  void due();
  void hand_back();
  void run_timer();

  const std::shared_ptr<const Clock> clock_;
  KeptBlocks blocks_;
  const std::size_t resident_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds grace_;
  int running_ = 0;                                  // jobs running now
  bool pending_ = false;                             // memory may be kept since the last hand-back
  std::chrono::steady_clock::time_point last_end_;   // when the last job ended
  std::uint64_t releases_ = 0;
  void (*holders_[kMaxHolders])() = {};
  // A clock that follows real time: the thread that waits for the hand-back (started by the first
  // job's end). Another clock: its timer for the hand-back due now, if any.
  std::thread timer_;
  bool stopping_ = false;
  std::uint64_t timer_id_ = 0;  // a Clock::TimerId
};

namespace job_memory {

// Time from the last job's end to the hand-back of what the jobs kept. People print one job at a
// time, seconds to minutes apart: a job after memory went back clears every page of it again (its
// page image above all: 25 MiB for A4 at 300 dpi in colour, whose huge pages the system may first
// have to gather), which costs a 10-page job at 300 dpi a fifth to half more processor time.
// Three quarters of a minute covers most pauses between jobs, and the idle program is back to its
// size within a minute of the last one.
inline constexpr std::chrono::milliseconds kGrace{std::chrono::seconds(45)};
// What stays touched of the last page image's block after the hand-back: the idle program may be
// 16 MiB larger than before its first job, of which the PDF library's code and data take about 6.
inline constexpr std::size_t kIdleResidentBytes = std::size_t{6} << 20;
// Page images kept for the next job: two in flight (25 MiB each for A4 at 300 dpi in colour), or
// one page of A4 at 600 dpi (100 MiB), and a picture or a single page kept for all copies.
inline constexpr std::size_t kPageImageBlocks = 8;
inline constexpr std::size_t kPageImageBytes = std::size_t{192} << 20;

// The process's job memory, on the system clock; never destroyed (jobs on other threads may
// still end while the process exits).
JobMemory& process();

// The process's: its blocks, a job, its holders and figures (see JobMemory).
KeptBlocks& blocks();
class Job : public JobMemory::Job {
 public:
  Job() : JobMemory::Job(process()) {}
};
Result<void> on_release(void (*release)());
std::uint64_t releases();
void set_grace(std::chrono::milliseconds grace);

}  // namespace job_memory
}  // namespace zembrit
