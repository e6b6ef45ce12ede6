// ThreadSanitizer settings of the async tests, built into the test program so that every way of
// running it (ctest, by hand) reports the same.

extern "C" const char* __tsan_default_options() {
  // Any report fails the run.
  return "halt_on_error=1:exitcode=66";
}

