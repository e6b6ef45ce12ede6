#pragma once
// A few long-lived threads for short blocking calls a caller wants done beside its own work
// (writing and syncing a file while it hashes the same bytes). A thread started for one call
// could take a millisecond before it ran on a loaded machine; a kept thread that waits wakes in
// a tenth of that.
//
//   if (!helper_threads::try_run([&] { written = write_and_sync(...); signal(); })) {
//     written = write_and_sync(...);  // every helper busy: done in line
//   }
//
// try_run hands `work` to an idle helper, starting one while fewer than kMaxThreads exist; with
// none free it returns false and the caller does the work itself, so no caller waits for a
// helper and their number stays bounded. Helpers live until the process ends. `work` must not
// throw; it may wait for its caller's data but must not wait for other work handed here.

#include <functional>

namespace zembrit::helper_threads {

inline constexpr unsigned kMaxThreads = 4;

bool try_run(std::function<void()> work);

}  // namespace zembrit::helper_threads
