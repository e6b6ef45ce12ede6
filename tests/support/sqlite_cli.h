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

namespace zembrit::testing {

// A `sqlite3` process kept running on a database file and fed statements one batch at a time:
// for holding a lock from another program while the code under test works.
//
//   SqliteSession other(db_path);
//   ASSERT_TRUE(other.run("BEGIN EXCLUSIVE;"));     // the file is locked for writers now
//   ...
//   ASSERT_TRUE(other.run("COMMIT;"));
//
// The process ends (its input closed) when the session is dropped.
class SqliteSession {
 public:
  explicit SqliteSession(const std::filesystem::path& db);
  ~SqliteSession();
  SqliteSession(const SqliteSession&) = delete;
  SqliteSession& operator=(const SqliteSession&) = delete;

  // Runs the statements and waits (up to 30 s) until the tool has finished them; false when it
  // reported an error or did not answer.
  bool run(const std::string& sql);
  // What the tool wrote to its standard error so far.
  const std::string& errors() const { return errors_; }

 private:
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int marker_ = 0;
  std::string errors_;
};

}  // namespace zembrit::testing
