#pragma once
// Two small values of the engine that several parts read and the window or the cloud client
// change: the OAuth bearer token and the job handling mode, each behind a blocking lock.

#include <optional>
#include <string>

#include "base/error.h"
#include "context/blocking_rw_lock.h"
#include "types/job_handling_mode.h"

namespace zembrit {

class OAuthToken : public BlockingRwLock<std::optional<std::string>> {
 public:
  // Absent when the lock is poisoned.
  std::optional<std::string> get() const;
  // Dropped silently when the lock is poisoned.
  void set(std::optional<std::string> token);
};

class JobHandling : public BlockingRwLock<JobHandlingMode> {
 public:
  JobHandling() : BlockingRwLock(JobHandlingMode::Silent) {}
  JobHandlingMode get() const;
  // "Failed to acquire write lock: poisoned lock: another task failed inside" when poisoned.
  Result<> set(JobHandlingMode mode);
};

}  // namespace zembrit
