#pragma once
// Runs the real `sqlite3` command-line tool on a database file (no shell in between).

#include <filesystem>
#include <string>

namespace zembrit::testing {

struct CliResult {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// `sqlite3 -batch <db> <sql>`: the statements run in one process; output in the CLI's default
// list mode ("a|b" per row).
CliResult sqlite3_cli(const std::filesystem::path& db, const std::string& sql);

}  // namespace zembrit::testing
