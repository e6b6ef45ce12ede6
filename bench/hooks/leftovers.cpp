// Work a hook leaves behind, through the whole program: the real `zembrit` in a fresh home beside
// a private cupsd, in silent job handling, with a hook script chosen by the job's name. Each round
// posts one job of KIND to POST /api/print, waits for it to end, then posts an ordinary job whose
// hook runs for a second (whatever the first left behind would run then) and waits for it.
//
// Before the figures, each round checks what the program answered: the first job ended as KIND
// must (completed, or failed with its own error), the ordinary job completed and was printed,
// the program runs and its working directory has not moved; after the rounds, the catalogue is
// small, the watchdog stopped only the stopped kinds' own hooks, and the log holds what KIND
// leaves there (the dropped error of an ended call) and none of the left-behind work's texts.
// Any miss is printed and the exit status is 1.
//
//   hook_leftovers ZEMBRIT KIND [ROUNDS]     default 50 rounds
//   KIND: late-throw stop-throw stop-exit stop-spin kill chdir big
// HOOK_LEFTOVERS_LOG=FILE keeps the program's log there.
// Uses the program's fixed ports: run it in a network namespace of its own (run.sh does).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/print/lp_anchor.h"
#include "bench/print/whole_program.h"
#include "tests/support/cupsd.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"

using namespace zembrit;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Left-behind work waits until the next job's hook has begun (it sets globalThis.next), so it
// would run inside that job's call: a timer re-armed every 20 ms, given up after a minute.
constexpr std::string_view kScript = R"(
const later = (work: () => void) => {
  let left = 3000;
  const check = () => { if ((globalThis as any).next) work(); else if (--left > 0) setTimeout(check, 20); };
  setTimeout(check, 20);
};
const spin = () => { for (;;) {} };
export default {
  async prepare(job: any) {
    const kind = job.name.split(" ")[0];
    if (kind === "next") {
      (globalThis as any).next = true;
      await new Promise((resolve) => setTimeout(resolve, 1000));
      (globalThis as any).next = false;
      return;
    }
    if (kind === "late-throw") { later(() => { throw new Error(`left behind by ${job.name}`); }); return; }
    if (kind === "stop-throw") { later(() => { throw new Error(`left behind by ${job.name}`); }); spin(); }
    if (kind === "stop-exit") { later(() => process.exit(9)); spin(); }
    if (kind === "stop-spin") { setImmediate(spin); later(() => setImmediate(spin)); spin(); }
    if (kind === "kill") process.kill(process.pid, "SIGTERM");
    if (kind === "chdir") process.chdir("/");
    if (kind === "big") throw new Error("x".repeat(50 * 1024 * 1024));
  },
};
)";

const std::string kBusy =
    "The script was stopped: it kept the script runtime busy for 30000 ms without returning to its event loop";

struct Kind {
  std::string status;                 // how the kind's own job ends
  std::string error_start;            // its error begins with this ("" for none)
  std::string log_has;                // the log holds this once per round
  std::vector<std::string> log_lacks;  // never in the log
};

const std::map<std::string, Kind> kKinds = {
    {"late-throw",
     {"completed", "", "An uncaught error of a script call that has ended is dropped: Uncaught Error: left behind by",
      {}}},
    {"stop-throw", {"failed", kBusy, "", {"left behind by"}}},
    {"stop-exit", {"failed", kBusy, "", {"process.exit(9)"}}},
    {"stop-spin", {"failed", kBusy, "", {}}},
    {"kill", {"failed", "Uncaught (in promise) Error: process.kill(", "", {}}},
    {"chdir", {"failed", "Uncaught (in promise) Error: process.chdir() is not supported in scripts", "", {}}},
    {"big", {"failed", "Uncaught (in promise) Error: xxxx", "", {}}},
};

fs::path config_dir(const fs::path& home) { return home / ".config" / "zembrit" / "Desktop" / "config"; }

std::string log_text(const fs::path& home) {
  std::string log;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / ".config" / "zembrit" / "Desktop" / "data" / "logs", ec)) {
    log += testing::read_file(e.path());
  }
  return log;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct Ended {
  std::string status;
  std::string error;
  long error_bytes = 0;
};

// The job named NAME once it has ended (status completed or failed); empty status when it has
// not within LIMIT.
Ended wait_ended(const fs::path& home, const std::string& name, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto row = testing::sqlite3_cli(config_dir(home) / "zembrit.db",
                                    "SELECT status, length(CAST(ifnull(error, '') AS BLOB)), "
                                    "CASE WHEN length(ifnull(error, '')) > 400 THEN substr(error, 1, 300) || ' … ' || substr(error, -60) "
                                    "ELSE ifnull(error, '') END "
                                    "FROM print_jobs WHERE name = '" + name + "' AND status IN ('completed', 'failed');");
    if (!row.out.empty()) {
      const auto a = row.out.find('|'), b = row.out.find('|', a + 1);
      Ended ended{row.out.substr(0, a), row.out.substr(b + 1), std::atol(row.out.substr(a + 1, b - a - 1).c_str())};
      while (!ended.error.empty() && ended.error.back() == '\n') ended.error.pop_back();
      return ended;
    }
    if (std::chrono::steady_clock::now() > until) return {};
    std::this_thread::sleep_for(50ms);
  }
}

int post(const std::string& name) {
  const std::string body = R"({"printer_name":"Office","name":")" + name +
                           R"(","document":{"url":"data:application/vnd.cups-raw,)" + name.substr(0, name.find(' ')) +
                           R"("}})";
  return bench::curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body,
                      "http://127.0.0.1:8631/api/print"});
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || !kKinds.contains(argv[2])) {
    std::fprintf(stderr, "usage: hook_leftovers ZEMBRIT KIND [ROUNDS]\n  KIND:");
    for (const auto& [name, kind] : kKinds) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const std::string kind_name = argv[2];
  const Kind& kind = kKinds.at(kind_name);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 50;

  testing::PrivateCupsd cups;
  if (!cups.ok() || !cups.add_ppd_queue("Office")) {
    std::fprintf(stderr, "cupsd: %s\n", cups.error().c_str());
    return 1;
  }
  testing::TempDir scripts("zembrit-bench");
  testing::write_file(scripts / "index.ts", kScript);
  bench::WholeProgram program(cups, argv[1], "", scripts / "index.ts");
  if (auto ready = program.wait_ready("Office", 120s); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().message.c_str());
    return 1;
  }
  const fs::path home = program.home();
  const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(program.pid()) + "/cwd");

  int failures = 0;
  int completed = 0;
  std::vector<double> own_s, next_s;
  long largest_error = 0;
  auto miss = [&](int round, const std::string& what) {
    ++failures;
    std::fprintf(stderr, "round %d: %s\n", round, what.c_str());
  };
  for (int round = 1; round <= rounds && failures < 5; ++round) {
    const std::string own = kind_name + " " + std::to_string(round);
    const std::string next = "next " + std::to_string(round);
    auto start = std::chrono::steady_clock::now();
    if (const int code = post(own); code != 200) miss(round, own + ": POST gave " + std::to_string(code));
    const Ended first = wait_ended(home, own, 120s);
    own_s.push_back(seconds_since(start));
    largest_error = std::max(largest_error, first.error_bytes);
    if (first.status != kind.status || !first.error.starts_with(kind.error_start) ||
        (kind.error_start.empty() && !first.error.empty())) {
      miss(round, own + " ended \"" + first.status + "\" with \"" + first.error + "\"");
    }
    start = std::chrono::steady_clock::now();
    if (const int code = post(next); code != 200) miss(round, next + ": POST gave " + std::to_string(code));
    const Ended second = wait_ended(home, next, 120s);
    next_s.push_back(seconds_since(start));
    if (second.status == "completed" && second.error.empty()) {
      ++completed;
    } else {
      miss(round, next + " ended \"" + second.status + "\" with \"" + second.error + "\"");
    }
    if (::kill(program.pid(), 0) != 0 || ::waitpid(program.pid(), nullptr, WNOHANG) == program.pid()) {
      miss(round, "the program has ended:\n" + program.errors());
      break;
    }
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(program.pid()) + "/cwd", ec) != cwd) {
      miss(round, "the program's working directory moved");
    }
  }
  const size_t printed = bench::finished_jobs(cups);
  const std::string log = log_text(home);
  if (const char* keep = std::getenv("HOOK_LEFTOVERS_LOG")) testing::write_file(keep, log);
  std::error_code ec;
  const auto catalogue = fs::file_size(config_dir(home) / "zembrit.db", ec) +
                         fs::file_size(config_dir(home) / "zembrit.db-wal", ec);
  if (!kind.log_has.empty() && count(log, kind.log_has) < static_cast<size_t>(completed)) {
    miss(0, "the log holds \"" + kind.log_has + "\" " + std::to_string(count(log, kind.log_has)) + " times");
  }
  for (const auto& text : kind.log_lacks) {
    if (log.find(text) != std::string::npos) miss(0, "the log holds \"" + text + "\"");
  }
  // The watchdog logs each stop once, as a warning; every other line naming it reports a job.
  size_t stops = 0;
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = std::min(log.find('\n', at), log.size());
    const std::string_view line(log.data() + at, end - at);
    if (line.find(" WARN ") != std::string_view::npos && line.find("The script was stopped") != std::string_view::npos) ++stops;
  }
  if (stops != static_cast<size_t>(kind.error_start == kBusy ? rounds : 0)) {
    miss(0, "the watchdog stopped " + std::to_string(stops) + " calls");
  }
  const size_t expected_prints = static_cast<size_t>(completed) + (kind.status == "completed" ? completed : 0);
  if (printed != expected_prints) {
    miss(0, "printed " + std::to_string(printed) + " jobs, expected " + std::to_string(expected_prints));
  }
  // A hundred ordinary jobs take about 4 MiB with the write-ahead log; a stored 50 MB error would
  // take 50 MB a round.
  if (catalogue > 16u << 20) miss(0, "the catalogue holds " + std::to_string(catalogue) + " bytes");

  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto most = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  std::printf("%-10s %d rounds: next jobs completed %d of %zu; own job %.2f s median (%.2f most), next job %.2f s "
              "median (%.2f most); largest stored error %ld bytes; catalogue %.1f KiB; printed %zu\n",
              kind_name.c_str(), rounds, completed, next_s.size(), median(own_s), most(own_s), median(next_s),
              most(next_s), largest_error, static_cast<double>(catalogue) / 1024, printed);
  return failures == 0 && completed == rounds ? 0 : 1;
}
