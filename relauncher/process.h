#pragma once
// Starting other programs: a waited run with captured output (the copying tool) and a detached
// start (the restarted application). No shell is involved; arguments are passed as they are.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "result.h"

namespace zembrit::relauncher {

struct ProgramOutput {
  int exit_code = 0;      // the exit status, or -1 when the program was ended by a signal
  int signal = 0;         // the ending signal, 0 when it exited
  std::string out;
  std::string err;
  bool success() const { return signal == 0 && exit_code == 0; }
};

// Environment changes for a child: a value sets the variable, std::nullopt removes it; the
// last change of a variable wins.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs `program` (a bare name is looked up on PATH) with `args`, standard input empty, standard
// output and error captured, and waits for it to end. Fails only when it cannot be started:
// "program not found" for a bare name that PATH does not hold, else the system's error text.
Result<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args,
                                  const EnvChanges& env = {}, const std::string& working_dir = {});

// Starts the program file at `path` with no arguments in a session of its own and does not
// wait for it. A bare name means the file in the working folder, never a program on PATH.
Result<> start_detached(const std::string& path);

}  // namespace zembrit::relauncher
