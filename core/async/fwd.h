#pragma once
// Forward declarations of the async building blocks, for headers that only name them (in a
// std::shared_ptr, a reference or a declaration). Code that calls them includes their header.

namespace zembrit::async {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T = void>
class Mutex;
template <class T = void>
class MutexGuard;
class Slots;

}  // namespace zembrit::async
