// The program keeps printing whatever the user's hook script does to its script runtime:
// build/bin/zembrit in a temporary home with a private CUPS scheduler, jobs posted to
// /api/print, outcomes read from the database, the CUPS queue and the log file.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state/preferences_file.h"
#include "started_program.h"
#include "tests/support/cupsd.h"
#include "tests/support/eventually.h"
#include "tests/support/run_program.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/support/skip.h"

namespace zembrit::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return zembrit::testing::run_program(argv).out;
}

// Every hook's behaviour is chosen by the job's name.
constexpr std::string_view kScript = R"(
export default {
  async prepare(job: any) {
    if (job.name === "exit") process.exit(3);
    if (job.name === "hog") { const keep = []; for (;;) keep.push(new Array(1e6).fill(1.5)); }
    if (job.name === "block") process.getBuiltinModule("child_process").execSync("sleep 60");
    if (job.name === "big") zembrit.info(`big data: ${job.document.data === undefined ? "left out" : job.document.data.length}`);
  },
};
)";

class ScriptRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zembrit::testing::run_program({"ss", "-ltnH", "( sport = :8631 or sport = :12903 )"}).out.empty()) {
      ZEMBRIT_SKIP_WITHOUT_PEER() << "ports 8631/12903 are taken on this machine";
    }
    ASSERT_TRUE(cups_.ok()) << cups_.error();
    ASSERT_TRUE(cups_.add_ppd_queue("Office"));
  }
  fs::path config() const { return home_ / ".config" / "zembrit" / "Desktop" / "config"; }
  fs::path data() const { return home_ / ".config" / "zembrit" / "Desktop" / "data"; }
  std::string log_text() const {
    std::string log;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data() / "logs", ec)) log += read_file(entry.path());
    return log;
  }
  // Posts a job named `name` whose document is `url` (a data: URL or a local path).
  std::string print(const std::string& name, const std::string& url) {
    nlohmann::json body = {{"printer_name", "Office"}, {"name", name}, {"document", {{"url", url}}}};
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump(),
                 "http://127.0.0.1:8631/api/print"});
  }
  // "status|error" of the job named `name` once it has ended; empty when it has not in time.
  std::string outcome(const std::string& name, std::chrono::seconds limit) {
    std::string row;
    if (!zembrit::testing::eventually(
            [&] {
              row = zembrit::testing::sqlite3_cli(config() / "zembrit.db",
                                                  "SELECT status || '|' || ifnull(error, '') FROM print_jobs WHERE name = '" +
                                                      name + "' AND status IN ('completed', 'failed');")
                        .out;
              return !row.empty();
            },
            limit, [] { std::this_thread::sleep_for(100ms); }))
      return "";
    return row.substr(0, row.size() - 1);
  }

  zembrit::testing::PrivateCupsd cups_;
  zembrit::testing::TempDir tmp_;
  fs::path home_ = tmp_.path() / "home";
};

TEST_F(ScriptRecoveryTest, OrdinaryJobsPrintAfterHooksThatStopOrBlockTheScriptRuntime) {
  Preferences preferences = Preferences::defaults();
  preferences.job_handling_mode = "silent";
  ASSERT_TRUE(app_state::save_preferences(preferences, config()));
  fs::create_directories(data() / "scripts");
  std::ofstream(data() / "scripts" / "index.ts") << kScript;
  Program program(home_, cups_.server());
  // A loaded machine may take many seconds to start it.
  ASSERT_TRUE(zembrit::testing::eventually([&] { return !curl({"http://127.0.0.1:8631/api/hello"}).empty(); }, 90s,
                                           [] { std::this_thread::sleep_for(100ms); }))
      << program.output();

  const std::string busy = "The script was stopped: it kept the script runtime busy for 30000 ms without returning to "
                           "its event loop";
  struct Case {
    const char* name;
    std::vector<std::string> errors;  // the hook's failure: any of these
  };
  const Case cases[] = {
      {"exit", {"The script runtime stopped: a script called process.exit(3)"}},
      // Whichever limit the hog meets first (a starved core may take 30 s to fill the heap).
      {"hog", {"The script runtime stopped: out of memory", busy}},
      // The process it waits for is ended when it is stopped: the runtime lives on.
      {"block", {busy}},
  };
  std::size_t printed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    print(c.name, "data:application/vnd.cups-raw,BAD");
    const std::string ended = outcome(c.name, 90s);
    EXPECT_TRUE(std::any_of(c.errors.begin(), c.errors.end(),
                            [&](const std::string& error) { return ended == "failed|" + error; }))
        << ended << "\n" << log_text();
    ASSERT_TRUE(program.running()) << log_text();
    const std::string after = std::string("after ") + c.name;
    print(after, "data:application/vnd.cups-raw," + std::string(c.name) + "-ok");
    EXPECT_EQ(outcome(after, 60s), "completed|") << log_text();
    auto jobs = cups_.wait_for_jobs(++printed, 60s);
    ASSERT_TRUE(jobs) << jobs.error().message << "\n" << log_text();
    EXPECT_EQ(jobs->back().data, std::string(c.name) + "-ok");
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("The script runtime has stopped (The script runtime stopped: a script called process.exit(3)): "
                     "restarting it"),
            std::string::npos)
      << log;

  // A document larger than the script heap can hold as a list prints; its hooks get no data.
  const fs::path big = tmp_.path() / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'Z');
    for (int i = 0; i < 24; ++i) out << block;
  }
  print("big", big.string());
  EXPECT_EQ(outcome("big", 120s), "completed|") << log_text();
  auto jobs = cups_.wait_for_jobs(++printed, 60s);
  ASSERT_TRUE(jobs) << jobs.error().message;
  EXPECT_EQ(jobs->back().data.size(), std::size_t{24} << 20);
  EXPECT_NE(log_text().find("big data: left out"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("the hooks get the job without its data"), std::string::npos);
}

}  // namespace
}  // namespace zembrit::startup
