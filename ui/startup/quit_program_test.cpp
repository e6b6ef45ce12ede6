// The program's promises at its end, as its users see them: build/bin/zembrit in a temporary home
// with a private CUPS scheduler, jobs posted to /api/print, another program holding the catalogue
// (the sqlite3 tool), the program killed or told to quit, and started again.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state/preferences_file.h"
#include "started_program.h"
#include "tests/support/cupsd.h"
#include "tests/support/eventually.h"
#include "tests/support/run_program.h"
#include "tests/support/skip.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"

namespace zembrit::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kInterrupted = "Interrupted: the program stopped while this job was printing";

// What curl made of one POST: the HTTP status (0: none came) and the body.
struct Reply {
  int status = 0;
  std::string body;
  std::string error;
};

Reply post_job(const std::string& marker) {
  const std::string body = nlohmann::json{{"printer_name", "Office"},
                                          {"name", marker},
                                          {"document", {{"url", "data:application/vnd.cups-raw," + marker}}}}
                               .dump();
  const auto r = zembrit::testing::run_program({"curl", "-sS", "--max-time", "60", "-w", "\n%{http_code}", "-X", "POST",
                                                "-H", "Content-Type: application/json", "--data", body,
                                                "http://127.0.0.1:8631/api/print"});
  Reply reply;
  const auto newline = r.out.rfind('\n');
  if (newline == std::string::npos) return reply;
  reply.status = std::atoi(r.out.c_str() + newline + 1);
  reply.body = r.out.substr(0, newline);
  reply.error = r.err;
  return reply;
}

// Every hook holds a job in "prepare" for 3 s while the file `hold` exists, and says so.
std::string holding_script(const fs::path& hold) {
  return fmt::format(R"(
const fs = process.getBuiltinModule("fs");
export default {{
  async prepare(job: any) {{
    if (!fs.existsSync("{}")) return;
    zembrit.info(`holding print job ${{job.id}}`);
    await new Promise((done) => setTimeout(done, 3000));
  }},
}};
)",
                     hold.string());
}

class QuitProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zembrit::testing::run_program({"ss", "-ltnH", "( sport = :8631 or sport = :12903 )"}).out.empty())
      ZEMBRIT_SKIP_WITHOUT_PEER() << "ports 8631/12903 are taken on this machine";
    ASSERT_TRUE(cups_.ok()) << cups_.error();
    ASSERT_TRUE(cups_.add_ppd_queue("Office"));
    prepare_home();
  }

  // A fresh home: silent mode, the holding hook script, the hold file.
  void prepare_home() {
    Preferences preferences = Preferences::defaults();
    preferences.job_handling_mode = "silent";
    ASSERT_TRUE(app_state::save_preferences(preferences, config()));
    fs::create_directories(data() / "scripts");
    std::ofstream(data() / "scripts" / "index.ts") << holding_script(hold_);
    std::ofstream(hold_).put('\n');
  }

  fs::path config() const { return home_ / ".config" / "zembrit" / "Desktop" / "config"; }
  fs::path data() const { return home_ / ".config" / "zembrit" / "Desktop" / "data"; }
  fs::path db() const { return config() / "zembrit.db"; }
  std::string log_text() const {
    std::string log;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data() / "logs", ec)) log += read_file(entry.path());
    return log;
  }
  bool logged(const std::string& text, std::chrono::milliseconds limit = 60s) const {
    return zembrit::testing::eventually([&] { return log_text().find(text) != std::string::npos; }, limit,
                                        [] { std::this_thread::sleep_for(20ms); });
  }
  std::string sql(const std::string& statement) const {
    auto r = zembrit::testing::sqlite3_cli(db(), statement);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // Waits until the program answers on its API (a loaded machine may take long to start it).
  ::testing::AssertionResult answers(Program& program) const {
    const bool up = zembrit::testing::eventually(
        [&] {
          return !zembrit::testing::run_program({"curl", "-s", "--max-time", "10", "http://127.0.0.1:8631/api/hello"})
                      .out.empty() ||
                 !program.running();
        },
        90s, [] { std::this_thread::sleep_for(100ms); });
    if (up && program.running()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no answer; the program's output:\n" << program.output();
  }
  // Starts the program again and waits until it has ended every job (none left "queued").
  ::testing::AssertionResult run_again_until_done() {
    Program again(home_, cups_.server());
    if (auto up = answers(again); !up) return up;
    std::string open;
    (void)zembrit::testing::eventually(
        [&] {
          open = sql("SELECT count(*) FROM print_jobs WHERE status NOT IN ('completed', 'failed');");
          return open == "0\n";
        },
        120s, [] { std::this_thread::sleep_for(200ms); });
    if (open != "0\n") return ::testing::AssertionFailure() << sql("SELECT id, status FROM print_jobs;") << log_text();
    if (!cups_.wait_until_idle(30s)) return ::testing::AssertionFailure() << "the scheduler stays busy";
    if (again.stop() != 0) return ::testing::AssertionFailure() << "the second run did not quit cleanly\n" << log_text();
    return ::testing::AssertionSuccess();
  }
  // How often the printer received the document carrying `marker`.
  long copies(const std::string& marker) {
    const auto printed = cups_.captured();
    return std::count_if(printed.begin(), printed.end(),
                         [&](const auto& job) { return job.data.find(marker) != std::string::npos; });
  }

  zembrit::testing::PrivateCupsd cups_;
  zembrit::testing::TempDir tmp_;
  fs::path home_ = tmp_.path() / "home";
  fs::path hold_ = tmp_.path() / "hold";
};

// A job whose row cannot be marked as printing (another program holds the catalogue) is sent
// only once the mark is kept beside the catalogue; killed before it could record its outcome, the
// program takes it at the next start for a job cut off while printing: it prints once.
TEST_F(QuitProgramTest, AJobSentWhileTheCatalogueIsLockedPrintsOnceAfterACrash) {
  {
    Program program(home_, cups_.server());
    ASSERT_TRUE(answers(program));
    const Reply reply = post_job("LOCKED-THEN-KILLED");
    ASSERT_EQ(reply.status, 200) << reply.body << reply.error;
    const auto id = nlohmann::json::parse(reply.body).at("id").get<std::int64_t>();
    ASSERT_TRUE(logged(fmt::format("holding print job {}", id))) << log_text();
    zembrit::testing::SqliteSession other(db());
    ASSERT_TRUE(other.run("BEGIN EXCLUSIVE;")) << other.errors();
    ASSERT_TRUE(cups_.wait_for_jobs(1, 60s)) << log_text();
    ASSERT_TRUE(logged(fmt::format("Failed to record print job {} as completed: database is locked; trying again", id)))
        << log_text();
    program.kill_now();
  }
  fs::remove(hold_);
  ASSERT_TRUE(run_again_until_done());
  EXPECT_EQ(copies("LOCKED-THEN-KILLED"), 1) << log_text();
  EXPECT_EQ(sql("SELECT status, error FROM print_jobs;"), fmt::format("failed|{}\n", kInterrupted)) << log_text();
  EXPECT_NE(log_text().find("Print jobs left by the last run: 0 queued again, 1 interrupted and marked failed"),
            std::string::npos)
      << log_text();
}

// How often `text` occurs in `in`.
long count(const std::string& in, std::string_view text) {
  long n = 0;
  for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++n;
  return n;
}

// Killed while another program holds the catalogue, with a second job waiting, the program is
// started again while the catalogue is still held: once it is let go, the start takes up the last
// run's jobs in the same run, each printed once. Two cases: the first job was sent to the printer
// (its mark kept beside the catalogue, written once the file takes writes: the job is taken for
// cut off while printing), or it was still in its hooks (nothing kept; the recovery itself waits
// for the file, and both jobs print).
TEST_F(QuitProgramTest, JobsLeftByACrashPrintOnceTheCatalogueIsLetGoAfterALockedStart) {
  struct Case {
    const char* name;
    bool first_sent;
    const char* waiting;    // the locked start's line
    const char* recovered;  // the recovery's line once the file takes writes
  } cases[] = {
      {"sent", true,
       "Print jobs left by the last run are taken up once the database can be written: 1 of its records could not be "
       "written yet",
       "Print jobs left by the last run: 1 queued again, 1 interrupted and marked failed"},
      {"in its hooks", false,
       "Print jobs left by the last run are taken up once the database can be written: database is locked",
       "Print jobs left by the last run: 2 queued again, 0 interrupted and marked failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    prepare_home();
    const std::string first_marker = fmt::format("FIRST-{}.", c.first_sent ? "SENT" : "HELD");
    const std::string second_marker = fmt::format("SECOND-{}.", c.first_sent ? "SENT" : "HELD");
    std::int64_t first = 0;
    std::int64_t second = 0;
    auto other = std::make_unique<zembrit::testing::SqliteSession>(db());
    {
      Program program(home_, cups_.server());
      ASSERT_TRUE(answers(program));
      const Reply one = post_job(first_marker);
      ASSERT_EQ(one.status, 200) << one.body << one.error;
      first = nlohmann::json::parse(one.body).at("id").get<std::int64_t>();
      const Reply two = post_job(second_marker);
      ASSERT_EQ(two.status, 200) << two.body << two.error;
      second = nlohmann::json::parse(two.body).at("id").get<std::int64_t>();
      ASSERT_TRUE(logged(fmt::format("holding print job {}", first))) << log_text();
      ASSERT_TRUE(other->run("BEGIN EXCLUSIVE;")) << other->errors();
      if (c.first_sent) {
        ASSERT_TRUE(cups_.wait_for_jobs(1, 60s)) << log_text();
        ASSERT_TRUE(logged(fmt::format("Failed to record print job {} as completed: database is locked; trying again", first)))
            << log_text();
      }
      // Otherwise killed in its 3 s hook (and the wait of 5 s for the file that would follow).
      program.kill_now();
    }
    fs::remove(hold_);
    Program again(home_, cups_.server());
    ASSERT_TRUE(answers(again));
    // The start-up's next step, once per run: the second start is past its recovery.
    ASSERT_TRUE(zembrit::testing::eventually(
        [&] { return count(log_text(), "Windows: Initializing stdio handles") == 2; }, 90s,
        [] { std::this_thread::sleep_for(20ms); }))
        << log_text();
    EXPECT_TRUE(logged(c.waiting, 0s)) << log_text();
    const auto released = std::chrono::steady_clock::now();
    other.reset();  // the tool ends, its transaction with it
    const std::string wanted = fmt::format("{}|{}\n{}|completed\n", first, c.first_sent ? "failed" : "completed", second);
    std::string rows;
    const bool done = zembrit::testing::eventually(
        [&] {
          rows = sql("SELECT id, status FROM print_jobs ORDER BY id;");
          return rows == wanted;
        },
        90s, [] { std::this_thread::sleep_for(200ms); });
    const auto taken_up_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released);
    RecordProperty(fmt::format("taken_up_ms_{}", c.first_sent ? "sent" : "held"), static_cast<int>(taken_up_ms.count()));
    std::printf("%s: all done %lld ms after the catalogue was let go\n", c.name, static_cast<long long>(taken_up_ms.count()));
    EXPECT_TRUE(done) << rows << log_text();
    if (!done) continue;  // the other case still runs
    EXPECT_TRUE(logged(c.recovered)) << log_text();
    ASSERT_TRUE(cups_.wait_until_idle(30s));
    EXPECT_EQ(copies(first_marker), 1) << log_text();
    EXPECT_EQ(copies(second_marker), 1) << log_text();
    if (c.first_sent) {
      EXPECT_EQ(sql(fmt::format("SELECT error FROM print_jobs WHERE id = {};", first)), std::string(kInterrupted) + "\n");
    }
    EXPECT_EQ(again.stop(), 0) << log_text();
  }
}

// Quit while clients wait for room on the full print queue: each client is answered before the
// program ends, with its saved job's id and status or with an error status, and every saved job
// prints once over this run and the next.
TEST_F(QuitProgramTest, EveryClientIsAnsweredAtQuitAndEverySavedJobPrintsOnce) {
  constexpr int kClients = 40;
  std::vector<Reply> replies(kClients);
  {
    Program program(home_, cups_.server());
    ASSERT_TRUE(answers(program));
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] { replies[i] = post_job(fmt::format("CLIENT-{:02}.", i)); });
    // One job in its hook, 32 on the queue, the others' clients waiting for room.
    const bool all_saved = zembrit::testing::eventually(
        [&] { return sql("SELECT count(*) FROM print_jobs;") == fmt::format("{}\n", kClients); }, 60s,
        [] { std::this_thread::sleep_for(50ms); });
    EXPECT_TRUE(all_saved) << sql("SELECT count(*) FROM print_jobs;");
    ASSERT_TRUE(logged("holding print job ")) << log_text();
    EXPECT_EQ(program.signal_and_wait(SIGTERM, 60s), 0) << log_text();
    for (auto& client : clients) client.join();
  }
  fs::remove(hold_);
  ASSERT_TRUE(run_again_until_done());
  int saved = 0;
  int unanswered = 0;
  for (int i = 0; i < kClients; ++i) {
    const std::string marker = fmt::format("CLIENT-{:02}.", i);
    SCOPED_TRACE(marker);
    const Reply& reply = replies[i];
    if (reply.status == 0) {
      ++unanswered;
      ADD_FAILURE() << "no reply: " << reply.error << "; printed " << copies(marker) << " times";
      continue;
    }
    const std::string row = sql(fmt::format("SELECT status FROM print_jobs WHERE name = '{}';", marker));
    if (reply.status == 200) {
      const auto body = nlohmann::json::parse(reply.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << reply.body;
      EXPECT_EQ(body.value("status", ""), "queued");
      EXPECT_EQ(sql(fmt::format("SELECT name FROM print_jobs WHERE id = {};", body.value("id", 0))), marker + "\n");
      EXPECT_EQ(row, "completed\n");
      EXPECT_EQ(copies(marker), 1);
      ++saved;
    } else {
      EXPECT_GE(reply.status, 500) << reply.body;
      EXPECT_EQ(row, "");
      EXPECT_EQ(copies(marker), 0);
    }
  }
  RecordProperty("saved", saved);
  RecordProperty("unanswered", unanswered);
  EXPECT_GT(saved, 0);
  EXPECT_EQ(unanswered, 0);
}

// Quit while another program holds the catalogue and a job is printing: the whole quit keeps to
// the 10 s that the print wait may take, and the job still prints once over this run and the next.
TEST_F(QuitProgramTest, QuitWithALockedCatalogueKeepsToTheQuitWait) {
  std::chrono::steady_clock::duration quit_took{};
  {
    Program program(home_, cups_.server());
    ASSERT_TRUE(answers(program));
    const Reply reply = post_job("LOCKED-AT-QUIT");
    ASSERT_EQ(reply.status, 200) << reply.body << reply.error;
    const auto id = nlohmann::json::parse(reply.body).at("id").get<std::int64_t>();
    ASSERT_TRUE(logged(fmt::format("holding print job {}", id))) << log_text();
    zembrit::testing::SqliteSession other(db());
    ASSERT_TRUE(other.run("BEGIN EXCLUSIVE;")) << other.errors();
    const auto asked = std::chrono::steady_clock::now();
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(120s), 0) << log_text();
    quit_took = std::chrono::steady_clock::now() - asked;
  }
  RecordProperty("quit_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(quit_took).count()));
  // The 10 s of the print wait, and what it takes to write the log out and end.
  EXPECT_LT(quit_took, 14s) << std::chrono::duration_cast<std::chrono::milliseconds>(quit_took).count() << " ms\n"
                            << log_text();
  fs::remove(hold_);
  ASSERT_TRUE(run_again_until_done());
  // Sent in the first run (and then taken for cut off while printing), or left queued and printed
  // by the second: once in either case.
  EXPECT_EQ(copies("LOCKED-AT-QUIT"), 1) << log_text();
  const std::string row = sql("SELECT status, ifnull(error, '') FROM print_jobs;");
  EXPECT_TRUE(row == "completed|\n" || row == fmt::format("failed|{}\n", kInterrupted)) << row;
}

}  // namespace
}  // namespace zembrit::startup
