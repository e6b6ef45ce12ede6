#pragma once
// The program's entry: parse, start the log for verbose runs, run one subcommand, and turn the
// outcome into a message on the error stream and an exit status (0 success, 1 failure,
// 2 rejected command line).

#include <ostream>
#include <string>
#include <vector>

#include "command_line.h"
#include "result.h"

namespace zembrit::relauncher {

// Runs one parsed subcommand.
Result<> run_subcommand(const Subcommand& command);

// `args` are the arguments after the program name.
int run_relauncher(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

int relauncher_main(int argc, char** argv);

}  // namespace zembrit::relauncher
