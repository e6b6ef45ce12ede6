// Small RAW jobs through the whole program against `lp -o raw`: the real `zembrit`, started in a
// fresh home with a private cupsd, takes N jobs by POST /api/print (a small ZPL label as a data:
// URL, one keep-alive connection, each request answered before the next is sent); the time runs
// from the first request to the N-th job written by the queue's backend. Beside it, in the same
// run and interleaved, `lp -o raw` sends the same bytes N times to the same queue, from the first
// lp to its N-th job written. Reported per round and as min/median: both times, ms per job and the
// ratio. Beside the times, the CPU time spent per job by each side: the program's own, or the lp
// processes', plus cupsd's with its backends (which both sides share) - the figure that holds on a
// machine that others load.
//
//   raw_program [--compare EARLIER] ZEMBRIT [N] [ROUNDS]   timings (default 200 jobs, 3 rounds)
//   raw_program --serial ...                   each job waited for at the printer before the next
//   raw_program --flushes ZEMBRIT [N]          one more program run under strace: the program's
//                                              fdatasync and fsync calls per job, by file
// Uses the program's fixed ports: run it in a network namespace of its own (run.sh does).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cupsd.h"
#include "tests/support/temp_dir.h"

using namespace zembrit;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

const std::string kDocument = "^XA^FO50,50^A0N,40,40^FDShipping label 0001^FS^XZ\n";
constexpr const char* kQueue = "Labels";
constexpr int kPort = 8631;

double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    if (i + 1 < in.size()) v |= (unsigned char)in[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Counts the jobs the queue's capture backend has finished writing (it renames each job's data
// file to *.prn when complete), woken by inotify rather than by listing the folder again and again:
// the waiting takes no CPU from the cores both sides share.
class CaptureWatch {
 public:
  explicit CaptureWatch(const fs::path& folder) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().extension() == ".prn") ++written_;
  }
  ~CaptureWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::size_t written() {
    drain(0);
    return written_;
  }
  bool wait_for(std::size_t count, std::chrono::seconds limit) {
    const auto end = SteadyClock::now() + limit;
    while (written_ < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
      if (left <= 0 || fd_ < 0) return false;
      drain(static_cast<int>(left));
    }
    return true;
  }

 private:
  void drain(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0 && std::string_view(e->name).ends_with(".prn")) ++written_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  int fd_ = -1;
  std::size_t written_ = 0;
};

// One keep-alive HTTP/1.1 connection to the program on loopback.
class Client {
 public:
  ~Client() { close(); }
  bool connect() {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close();
      return false;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    buffer_.clear();
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The status of the answer and its body; 0 when the exchange failed.
  int request(const std::string& method, const std::string& target, const std::string& body, std::string* reply) {
    if (fd_ < 0 && !connect()) return 0;
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8631\r\n";
    if (!body.empty())
      head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    const std::string out = head + body;
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return fail();
      sent += static_cast<std::size_t>(n);
    }
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return fail();
    const std::string header = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    int status = 0;
    std::sscanf(header.c_str(), "HTTP/1.%*d %d", &status);
    std::size_t length = 0;
    std::string lower = header;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
    while (buffer_.size() < length)
      if (!fill()) return fail();
    if (reply) *reply = buffer_.substr(0, length);
    buffer_.erase(0, length);
    if (lower.find("connection: close") != std::string::npos) close();
    return status;
  }

 private:
  int fail() {
    close();
    return 0;
  }
  bool fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
};

// The real program in a home of its own, printing silently; stopped with SIGTERM when dropped.
class Program {
 public:
  Program(const std::string& exe, const fs::path& home, const std::string& cups_server,
          const std::vector<std::string>& wrapper = {})
      : home_(home), wrapped_(!wrapper.empty()) {
    const fs::path config = testing::make_silent_home(home);
    std::vector<std::string> args = wrapper;
    args.push_back(exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err = (home / "program.err").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(home.c_str());
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      ::setenv("CUPS_SERVER", cups_server.c_str(), 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      std::freopen("/dev/null", "w", stdout);
      std::freopen(err.c_str(), "w", stderr);
      ::execvp(argv[0], argv.data());
      std::_Exit(127);
    }
  }
  ~Program() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    // A wrapper (strace) would let go of the program and leave it running: the program itself is
    // ended, and the wrapper ends with it.
    pid_t program = program_pid();
    if (program <= 0) program = pid_;
    ::kill(program, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(program, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Answers, and has the queue in its catalogue.
  bool wait_ready(Client& client, std::chrono::seconds limit) {
    const auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end && running()) {
      std::string body;
      if (client.request("GET", "/api/printers", "", &body) == 200 &&
          body.find(std::string("\"") + kQueue + "\"") != std::string::npos)
        return true;
      client.close();
      std::this_thread::sleep_for(50ms);
    }
    std::fprintf(stderr, "the program did not get ready; its log:\n");
    std::system(("tail -n 30 '" + (home_ / "program.err").string() + "' >&2").c_str());
    return false;
  }

 private:
  // The program itself when it runs under a wrapper (strace): the wrapper's child.
  pid_t program_pid() const {
    if (!wrapped_) return pid_;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    pid_t child = -1;
    in >> child;
    return child;
  }

  fs::path home_;
  bool wrapped_ = false;
  pid_t pid_ = -1;
};

std::string job_body(int i) {
  static const std::string url = "data:application/vnd.cups-raw;base64," + base64(kDocument);
  return R"({"printer_name":")" + std::string(kQueue) + R"(","name":"bench )" + std::to_string(i) +
         R"(","document":{"url":")" + url + R"("}})";
}

// N jobs posted one after the other, then waited for at the printer; nothing when one failed.
// With `serial`, each job is waited for at the printer before the next is sent: the time is then
// the sum of the jobs' own submit-to-printed latencies.
bool serial = false;

std::optional<double> run_program_jobs(Client& client, CaptureWatch& capture, int n, int first) {
  // A fresh connection: the program closes one left idle while the other side ran.
  if (!client.connect()) {
    std::fprintf(stderr, "cannot connect to the program\n");
    return std::nullopt;
  }
  const std::size_t before = capture.written();
  const auto start = SteadyClock::now();
  for (int i = 0; i < n; ++i) {
    std::string reply;
    const int status = client.request("POST", "/api/print", job_body(first + i), &reply);
    if (status != 200) {
      std::fprintf(stderr, "POST /api/print answered %d: %s\n", status, reply.c_str());
      return std::nullopt;
    }
    if (serial && !capture.wait_for(before + static_cast<std::size_t>(i) + 1, 120s)) return std::nullopt;
  }
  if (!capture.wait_for(before + static_cast<std::size_t>(n), 120s)) {
    std::fprintf(stderr, "the program's jobs did not all reach the printer\n");
    return std::nullopt;
  }
  return ms_since(start);
}

// `lp -o raw` N times, one after the other, then waited for at the printer.
std::optional<double> run_lp(CaptureWatch& capture, const fs::path& file, int n) {
  const std::size_t before = capture.written();
  const auto start = SteadyClock::now();
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execlp("lp", "lp", "-d", kQueue, "-o", "raw", "-t", "bench", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "lp failed\n");
      return std::nullopt;
    }
    if (serial && !capture.wait_for(before + static_cast<std::size_t>(i) + 1, 120s)) return std::nullopt;
  }
  if (!capture.wait_for(before + static_cast<std::size_t>(n), 120s)) {
    std::fprintf(stderr, "lp's jobs did not all reach the printer\n");
    return std::nullopt;
  }
  return ms_since(start);
}

// CPU time of a process in ms; with `children`, that of its waited-for children too.
double cpu_ms(pid_t pid, bool children) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  // After the name: state is field 3, utime 14, stime 15, cutime 16, cstime 17.
  if (f.size() < 15) return 0;
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  if (children) ticks += std::stod(f[13]) + std::stod(f[14]);
  return 1000.0 * ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The scheduler started for this run, found by its configuration file.
pid_t find_cupsd(const fs::path& root) {
  const std::string conf = (root / "etc/cupsd.conf").string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.rfind("cupsd", 0) == 0 && cmdline.find(conf) != std::string::npos) return std::stoi(name);
  }
  return -1;
}

// The CPU time of the lp processes this process has waited for.
double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return 1000.0 * (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The flushes of one program run under strace, by the file they were made on.
int count_flushes(const std::string& exe, testing::PrivateCupsd& cups, CaptureWatch& capture, int n) {
  testing::TempDir home("zembrit-bench-raw");
  const fs::path trace = home / "flushes.trace";
  std::map<std::string, int> by_file;
  int total = 0;
  {
    Program program(exe, home.path(), cups.server(),
                    {"strace", "-f", "--seccomp-bpf", "-qq", "-y", "-e", "trace=fdatasync,fsync", "-o", trace.string()});
    Client client;
    if (!program.wait_ready(client, 120s)) return 1;
    if (!run_program_jobs(client, capture, 1, -1)) return 1;
    // Only the jobs' own flushes count: what start-up and the first job did is left out.
    const std::size_t start_lines = [&] {
      std::ifstream in(trace);
      return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    }();
    if (!run_program_jobs(client, capture, n, 0)) return 1;
    std::this_thread::sleep_for(200ms);  // outcome writes after the last job reached the printer
    program.stop();
    std::ifstream in(trace);
    std::string line;
    for (std::size_t i = 0; std::getline(in, line); ++i) {
      if (i < start_lines) continue;
      if (line.find("fsync(") == std::string::npos && line.find("fdatasync(") == std::string::npos) continue;
      const bool data = line.find("fdatasync(") != std::string::npos;
      std::string file = "other";
      if (auto open = line.find('<'), close = line.find('>'); open != std::string::npos && close > open) {
        const std::string path = line.substr(open + 1, close - open - 1);
        const std::string name = fs::path(path).filename().string();
        if (name.rfind("zembrit.db", 0) == 0)
          file = name;
        else if (path.find("/blobs/") != std::string::npos)
          file = "blob files";
        else
          file = path;
      }
      ++by_file[std::string(data ? "fdatasync " : "fsync ") + file];
      ++total;
    }
  }
  std::printf("flushes of the program per RAW job (strace, %d jobs): %.2f\n", n, static_cast<double>(total) / n);
  for (const auto& [what, count] : by_file)
    std::printf("  %-40s %.2f per job\n", what.c_str(), static_cast<double>(count) / n);
  return 0;
}

}  // namespace

struct Side {
  std::string label;
  std::string exe;  // empty: lp
  std::vector<double> ms, cpu, own;  // own: without cupsd and its backends
};

int main(int argc, char** argv) {
  bool flushes = false;
  std::string earlier;
  int arg = 1;
  for (; argc > arg && std::string_view(argv[arg]).starts_with("--"); ++arg) {
    if (std::string_view(argv[arg]) == "--flushes") flushes = true;
    if (std::string_view(argv[arg]) == "--serial") serial = true;
    if (std::string_view(argv[arg]) == "--compare" && argc > arg + 1) earlier = fs::absolute(argv[++arg]).string();
  }
  if (argc <= arg) {
    std::fprintf(stderr, "usage: %s [--flushes] [--serial] [--compare EARLIER_ZEMBRIT] ZEMBRIT [N] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string exe = fs::absolute(argv[arg]).string();
  const int n = argc > arg + 1 ? std::atoi(argv[arg + 1]) : 200;
  const int rounds = argc > arg + 2 ? std::atoi(argv[arg + 2]) : 3;
  // cupsd forgets finished jobs past its MaxJobs (500): the capture folder keeps counting.
  testing::PrivateCupsd cups;
  if (!cups.ok() || !cups.add_ppd_queue(kQueue)) {
    std::fprintf(stderr, "cupsd: %s\n", cups.error().c_str());
    return 1;
  }
  CaptureWatch capture(cups.root() / "capture");
  if (flushes) return count_flushes(exe, cups, capture, n);

  testing::TempDir files("zembrit-bench-lp");
  testing::write_file(files / "label.prn", kDocument);
  // lp's first run loads its libraries from disk.
  if (!run_lp(capture, files / "label.prn", 1)) return 1;
  const pid_t cupsd = find_cupsd(cups.root());

  std::vector<Side> sides;
  sides.push_back({"POST /api/print, the program", exe, {}, {}, {}});
  if (!earlier.empty()) sides.push_back({"the same, earlier build", earlier, {}, {}, {}});
  sides.push_back({"lp -o raw", "", {}, {}, {}});

  // One side's N jobs; a program side starts in a fresh home (the two builds share the port) and
  // has its first job, which loads the script worker, printed before the clock starts.
  auto measure = [&](Side& side) -> bool {
    if (side.exe.empty()) {
      const double own = children_cpu_ms(), cpu = own + cpu_ms(cupsd, true);
      auto ms = run_lp(capture, files / "label.prn", n);
      if (!ms) return false;
      side.ms.push_back(*ms);
      side.cpu.push_back(children_cpu_ms() + cpu_ms(cupsd, true) - cpu);
      side.own.push_back(children_cpu_ms() - own);
      return true;
    }
    testing::TempDir home("zembrit-bench-raw");
    Program program(side.exe, home.path(), cups.server());
    Client client;
    if (!program.wait_ready(client, 120s) || !run_program_jobs(client, capture, 1, -1)) return false;
    const double own = cpu_ms(program.pid(), true), cpu = own + cpu_ms(cupsd, true);
    auto ms = run_program_jobs(client, capture, n, 0);
    if (!ms) return false;
    side.ms.push_back(*ms);
    side.cpu.push_back(cpu_ms(program.pid(), true) + cpu_ms(cupsd, true) - cpu);
    side.own.push_back(cpu_ms(program.pid(), true) - own);
    return true;
  };
  for (int round = 0; round < rounds; ++round) {
    std::string line = "round " + std::to_string(round + 1) + ":";
    // The order turns each round, so that no side always runs right after the same other one.
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(k + static_cast<std::size_t>(round)) % sides.size()];
      if (!measure(side)) {
        std::fprintf(stderr, "round %d failed (%s)\n%s\n", round + 1, side.label.c_str(), cups.error_log().c_str());
        return 1;
      }
    }
    for (const Side& side : sides) {
      char part[160];
      std::snprintf(part, sizeof part, "  %s %.0f ms (CPU %.0f)", side.exe.empty() ? "lp" : side.exe == exe ? "program" : "earlier",
                    side.ms.back(), side.cpu.back());
      line += part;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  const Side& lp = sides.back();
  const double lp_med = median(lp.ms), lp_cpu = median(lp.cpu);
  std::printf("%d RAW jobs, submit to all printed%s (min/median of %d rounds; CPU with cupsd and its backend):\n", n,
              serial ? ", one at a time" : "", rounds);
  for (const Side& side : sides) {
    const double med = median(side.ms), cpu = median(side.cpu);
    std::printf("  %-30s %8.1f / %8.1f ms  %6.2f ms per job  CPU %6.2f ms per job", side.label.c_str(),
                *std::min_element(side.ms.begin(), side.ms.end()), med, med / n, cpu / n);
    std::printf(" (own %.2f)", median(side.own) / n);
    if (!side.exe.empty()) std::printf("  / lp: %.2f (CPU %.2f)", med / lp_med, cpu / lp_cpu);
    std::printf("\n");
  }
  std::printf("  program / lp (medians): %.2f  [goal: <= 1.0]\n", median(sides.front().ms) / lp_med);
  return 0;
}
