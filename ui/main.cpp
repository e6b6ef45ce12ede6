// The desktop program. It parses its command line first: help, version and a malformed command
// line end the process here (exit codes 0 and 2). The parsed options are kept for the engine
// context; they change nothing else about how the program runs.

#include "cli/cli.h"

int main(int argc, char** argv) {
  const zembrit::Cli cli = zembrit::Cli::parse(argc, argv);
  (void)cli;
  // The window and the engine start here once they exist.
  return 0;
}
