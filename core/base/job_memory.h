#pragma once
// Memory that print jobs leave for the next job, handed back to the system once no job has run
// for a while.
//
// A job's large buffers (page images, compressed pages, a PDF page's drawing) are page-sized,
// and memory fresh from the system costs the job the clearing of every page of it the first
// time it is touched. So what a job frees is kept for the next one: the blocks of blocks() (page
// images), what the registered holders keep (the PDF library's blocks, the raster device's
// compressed pages), and the allocator's free memory. When
// kGrace has passed since the last job ended and no job is running, all of it goes back (one
// timer, re-armed by each job's end), and the idle program is as small as after a job that kept
// nothing.
//
//   { job_memory::Job job;  print(...); }   // memory kept until kGrace after the last job

#include <chrono>
#include <cstdint>

#include "base/kept_blocks.h"

namespace zembrit::job_memory {

inline constexpr std::chrono::milliseconds kGrace{std::chrono::seconds(5)};

// The blocks jobs' large buffers come from.
KeptBlocks& blocks();

// A job running while it exists.
class Job {
 public:
  Job();
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
};

// Adds a function that gives back memory kept elsewhere, called with each hand-back (at most 8;
// adding one twice adds it once).
void on_release(void (*release)());

// How many times kept memory has been handed back so far.
std::uint64_t releases();

// Sets the time from the last job's end to the hand-back (tests use a short one).
void set_grace(std::chrono::milliseconds grace);

}  // namespace zembrit::job_memory
