#pragma once
// Helpers for the relauncher's tests: running the built program in a temporary folder with
// its waits switched off and its log folder inside the test's own folder.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger.h"
#include "process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "wait.h"

namespace zembrit::relauncher::testkit {

namespace fs = std::filesystem;
using zembrit::testing::read_file;
using zembrit::testing::TempDir;
using zembrit::testing::write_file;

inline fs::path relauncher_program() {
  return zembrit::testing::build_dir() / "bin" / "zembrit-relauncher";
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  int signal = 0;  // the signal that ended the program, 0 when it exited
};

// A temporary folder with a configuration home for the log; runs the program inside it.
class RelauncherFixture : public ::testing::Test {
 protected:
  TempDir dir{"relauncher-test"};
  fs::path root() const { return dir.path(); }
  fs::path config_home() const { return dir.path() / "config-home"; }
  fs::path log_folder() const { return config_home() / "Zembrit" / "logs"; }

  RunResult run(const std::vector<std::string>& args, EnvChanges env = {},
          const fs::path& working_dir = {}) const {
    return run_through({}, args, std::move(env), working_dir);
  }

  // Runs the program through `wrapper` (a program and its leading arguments, the relauncher's
  // path and `args` following them); an empty wrapper runs it directly.
  RunResult run_through(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                        EnvChanges env = {}, const fs::path& working_dir = {}) const {
    // A filter set for the whole test run must not hide the events the tests look for.
    EnvChanges all{{kWaitScaleVariable, "0"},
                   {"XDG_CONFIG_HOME", config_home().string()},
                   {kLogFilterVariable, std::nullopt}};
    for (auto& change : env) all.push_back(std::move(change));
    std::vector<std::string> command = wrapper;
    command.push_back(relauncher_program().string());
    command.insert(command.end(), args.begin(), args.end());
    const std::string program = command.front();
    command.erase(command.begin());
    auto result = run_program(program, command, all,
                              working_dir.empty() ? root().string() : working_dir.string());
    EXPECT_TRUE(result.has_value()) << result.error();
    if (!result) return {};
    return {result->exit_code, result->out, result->err, result->signal};
  }

  // The messages of every log line written so far, from all log files, in order.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> messages;
    std::error_code ec;
    std::set<fs::path> files;
    for (const auto& entry : fs::directory_iterator(log_folder(), ec)) files.insert(entry.path());
    for (const fs::path& file : files) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        // "<time> <LEVEL> <thread> ThreadId(NN) <file>:<line>: <message>"
        const size_t source = line.find(".cpp:");
        const size_t colon = source == std::string::npos ? source : line.find(": ", source);
        messages.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
      }
    }
    return messages;
  }
};

// Sets (or, with nullopt, removes) an environment variable of the test process until the end
// of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

inline void make_executable_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Waits up to `limit` for `path` to appear (the restarted program runs detached).
inline bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit = zembrit::testing::kPatience) {
  return zembrit::testing::eventually(
      [&] {
        std::error_code ec;
        return fs::exists(path, ec) && fs::file_size(path, ec) > 0;
      },
      limit);
}

}  // namespace zembrit::relauncher::testkit
