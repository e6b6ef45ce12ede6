// ThreadSanitizer settings of the async tests, built into the test program so that every way of
// running it (ctest, by hand) reports the same.

extern "C" const char* __tsan_default_options() {
  // Any report fails the run.
  return "halt_on_error=1:exitcode=66";
}

extern "C" const char* __tsan_default_suppressions() {
  // ThreadSanitizer does not model std::atomic_thread_fence, so Asio's reference counts (a
  // release decrement, then an acquire fence before the delete) are reported as races.
  return "race:boost::asio::detail::ref_count_down\n";
}
