#pragma once
// Threads given up while blocked in a call that nothing could end (a script runtime's thread held
// by a script): each keeps what it holds until its call returns, if ever. Counted for the whole
// process, so that their number stays bounded and so that work refused while too many are
// blocked can try again as soon as one has ended.
//
//   given_up_threads::add();                          // the thread is let go
//   if (given_up_threads::blocked() >= kMax) ...;     // refuse to start another
//   given_up_threads::end();                          // on that thread, once its call returned

#include <cstdint>

namespace zembrit::given_up_threads {

// One more thread given up; the number now blocked.
int add();
// A given-up thread has ended; the number still blocked.
int end();
// The number of given-up threads that have not ended.
int blocked();
// How many given-up threads have ended since the process started (grows by one at each end()).
std::uint64_t ended();

}  // namespace zembrit::given_up_threads
