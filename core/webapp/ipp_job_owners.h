#pragma once
// Who asked for each job taken over IPP in this run: the request's requesting-user-name, as a
// spooler without sign-in knows its users. It is the job's job-originating-user-name, what
// Get-Jobs with my-jobs lists, and whose jobs a peer on another machine may cancel. The catalogue
// keeps no owner: a job from an earlier run has none.
//
//   owners.remember(job.id, requesting_user(request));
//   if (owners.owner(id) == requesting_user(request)) ...
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zembrit::webapp {

class IppJobOwners {
 public:
  // Past this many jobs the oldest are forgotten.
  static constexpr std::size_t kMaxRemembered = 4096;

  void remember(std::int64_t job_id, std::string user);
  std::optional<std::string> owner(std::int64_t job_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::string> owners_;
};

}  // namespace zembrit::webapp
