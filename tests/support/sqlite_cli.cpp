#include "tests/support/sqlite_cli.h"

#include "tests/support/run_program.h"

namespace zembrit::testing {

CliResult sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  auto r = run_program({"sqlite3", "-batch", db.string(), sql});
  return CliResult{r.exit_code, std::move(r.out), std::move(r.err)};
}

}  // namespace zembrit::testing
