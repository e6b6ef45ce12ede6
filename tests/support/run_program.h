#pragma once
// Runs a real program (no shell in between) with some bytes on its standard input, and collects
// its exit code and output. For tests that cross-check our formats with a peer tool (openssl,
// python3, sqlite3, ...).
//
//   auto r = testing::run_program({"openssl", "enc", "-d", "-aes-256-cbc", ...}, input);
//   EXPECT_EQ(r.exit_code, 0) << r.err;

#include <string>
#include <string_view>
#include <vector>

namespace zembrit::testing {

struct ProgramResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;     // standard output
  std::string err;     // standard error
};

// The program is looked up in PATH. Throws std::runtime_error when it cannot be started.
ProgramResult run_program(const std::vector<std::string>& argv, std::string_view input = {});

}  // namespace zembrit::testing
