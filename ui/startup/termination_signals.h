#pragma once
// SIGINT and SIGTERM from the start of the process until the UI takes them over (it quits on
// them): kept instead of ending the process, so that a signal sent while the window's module
// loads still ends the program through Quit.

namespace zembrit::startup {

// Installs the handlers that keep the signals (once; later calls do nothing).
void keep_termination_signals();

// The first signal kept so far; 0 when none has come.
int kept_termination_signal();

// Waits until SIGINT or SIGTERM has come (kept before the call or not) and returns it: the main
// thread's wait of a start without the window's module.
int wait_for_termination_signal();

}  // namespace zembrit::startup
