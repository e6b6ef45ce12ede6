/*
 * Runs a private CUPS scheduler and its helper processes for tests, each started as a child with
 * its output appended to a log file under one temporary folder. The constructor makes the folder,
 * and start_cupsd writes both configuration files, spawns cupsd and waits until its local socket
 * and loopback port both accept connections, trying up to five ports. Only then are CUPS_SERVER
 * and CUPS_SERVERROOT pointed at it; the destructor stops every child and puts them back. Queues
 * are added by running lpadmin through Impl::run, and Everywhere queues first start a dbus-daemon
 * and an ippeveprinter. captured() reads back the files that the capture backend and the print
 * commands leave behind.
 */
#include "tests/support/cupsd.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

// The process's own environment, which environment() copies for every child.
extern char** environ;

namespace zembrit::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The capture backend: with no arguments it lists its device; for a job it writes the job's
// details to job-NNNNNNNN.meta and its data to job-NNNNNNNN.prn (renamed in when complete).
constexpr const char* kCaptureBackend = R"Z(#!/bin/sh
if [ $# -eq 0 ]; then echo 'direct capture "Unknown" "Zembrit capture"'; exit 0; fi
dir="${DEVICE_URI#capture:}"
name=$(printf '%s/job-%08d' "$dir" "$1")
printf 'queue=%s\njob-id=%s\nuser=%s\ncopies=%s\ncontent-type=%s\noptions=%s\ntitle=%s\n' \
  "$PRINTER" "$1" "$2" "$4" "$CONTENT_TYPE" "$5" "$3" > "$name.meta"
if [ $# -ge 6 ]; then cat "$6" > "$name.tmp" || exit 1; else cat > "$name.tmp" || exit 1; fi
mv "$name.tmp" "$name.prn"
exit 0
)Z";

// A spawned process; pid is -1 once it has been reaped or was never started.
struct Child {
  pid_t pid = -1;
  void stop() {
    // A pid of 0 or -1 given to kill would signal the whole process group or every process, so
    // those values return here.
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);  // a frozen process takes no SIGTERM
    ::kill(pid, SIGTERM);
    // Polls every 10 ms for up to kPatience; exited() has already reset pid when this returns.
    if (eventually([&] { return exited(); }, kPatience, [] { std::this_thread::sleep_for(10ms); })) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Only reached after SIGKILL and a blocking waitpid, so the process is reaped either way.
    pid = -1;
  }
  // Reaps without blocking: true once the child has ended, or when there is no child to wait for.
  bool exited() {
    if (pid <= 0) return true;
    int status = 0;
    // Without WUNTRACED only an ended child is reported, so a SIGSTOPped scheduler still counts as
    // running; an error return (-1) also reads as still running.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return true;
    }
    return false;
  }
};

// Copies the environment, dropping each entry whose key is overridden, then appends the overrides.
// With HOME=/h and CUPS_SERVER=/run/x in environ and an override CUPS_SERVER=/tmp/y, the result is
// HOME=/h, CUPS_SERVER=/tmp/y. An entry without '=' is keyed by its whole text.
std::vector<std::string> environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto key = entry.substr(0, entry.find('='));
    if (!overrides.contains(key)) env.push_back(entry);
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

// Starts argv[0] from the search path with stdin on /dev/null and stdout and stderr appended to
// `output`. The char pointers borrow from argv and env, which outlive the posix_spawnp call.
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending means several commands share one log, and run() reports the whole file, earlier
  // commands' output included.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself rather than setting errno, hence strerror(rc).
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return failf("Failed to start {}: {}", argv[0], std::strerror(rc));
  return pid;
}

// A readiness probe: true only while something accepts connections on the socket path.
bool can_connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path longer than sun_path allows is cut short; the zeroed struct keeps the terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

bool can_connect_tcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Permissions are set after writing, so the process umask does not change the final mode.
void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string generate_ppd(const PpdQueueOptions& o) {
  std::string ppd = fmt::format(R"Z(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "ZEMBRIT.PPD"
*Manufacturer: "Zembrit"
*Product: "(Test Printer)"
*ModelName: "{0}"
*ShortNickName: "{0}"
*NickName: "{0}"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: {1}
*DefaultColorSpace: {2}
*FileSystem: False
*Throughput: "1"
*cupsVersion: 2.4
*cupsFilter2: "image/pwg-raster image/pwg-raster 0 -"
)Z",
                                o.make_and_model, o.color ? "True" : "False", o.color ? "RGB" : "Gray");
  struct Paper {
    std::string name;
    int w, h;
  };
  std::vector<Paper> papers;
  for (const auto& m : o.media) {
    if (pwg_media_t* pwg = pwgMediaForPPD(m.c_str())) {
      papers.push_back({m, static_cast<int>(pwg->width * 72 / 2540.0 + 0.5),
                        static_cast<int>(pwg->length * 72 / 2540.0 + 0.5)});
    }
  }
  // PageSize and PageRegion list the same papers with the same default.
  for (const char* key : {"PageSize", "PageRegion"}) {
    ppd += fmt::format("*OpenUI *{0}/Media Size: PickOne\n*OrderDependency: 10 AnySetup *{0}\n*Default{0}: {1}\n", key,
                       o.default_media);
    for (const auto& p : papers) {
      ppd += fmt::format("*{} {}: \"<</PageSize[{} {}]>>setpagedevice\"\n", key, p.name, p.w, p.h);
    }
    ppd += fmt::format("*CloseUI: *{}\n", key);
  }
  // Each ImageableArea is inset by the margin on every side: Letter (612 x 792) with a margin of
  // 18 gives "18 18 594 774".
  int m = o.margin_points;
  ppd += fmt::format("*DefaultImageableArea: {}\n", o.default_media);
  for (const auto& p : papers) ppd += fmt::format("*ImageableArea {}: \"{} {} {} {}\"\n", p.name, m, m, p.w - m, p.h - m);
  ppd += fmt::format("*DefaultPaperDimension: {}\n", o.default_media);
  for (const auto& p : papers) ppd += fmt::format("*PaperDimension {}: \"{} {}\"\n", p.name, p.w, p.h);
  // Custom sizes range from 72 to 612 points wide and 72 to 1008 high (1 to 8.5 by 1 to 14
  // inches), with the same hardware margin on each side.
  if (o.custom_sizes) {
    ppd += fmt::format(R"Z(*VariablePaperSize: True
*MaxMediaWidth: "612"
*MaxMediaHeight: "1008"
*HWMargins: {0} {0} {0} {0}
*CustomPageSize True: "pop pop pop <</PageSize[5 -2 roll]/ImagingBBox null>>setpagedevice"
*ParamCustomPageSize Width: 1 points 72 612
*ParamCustomPageSize Height: 2 points 72 1008
*ParamCustomPageSize WidthOffset: 3 points 0 0
*ParamCustomPageSize HeightOffset: 4 points 0 0
*ParamCustomPageSize Orientation: 5 int 0 0
)Z",
                       m);
  }
  ppd += fmt::format("*OpenUI *Resolution/Resolution: PickOne\n*OrderDependency: 10 AnySetup *Resolution\n"
                     "*DefaultResolution: {}dpi\n",
                     o.default_resolution);
  for (int r : o.resolutions) {
    ppd += fmt::format("*Resolution {0}dpi/{0} DPI: \"<</HWResolution[{0} {0}]>>setpagedevice\"\n", r);
  }
  ppd += "*CloseUI: *Resolution\n";
  // The colour mode choice appears only on colour printers; its default is RGB.
  if (o.color) {
    ppd += R"Z(*OpenUI *ColorModel/Color Mode: PickOne
*OrderDependency: 10 AnySetup *ColorModel
*DefaultColorModel: RGB
*ColorModel RGB/Color: "<</cupsColorSpace 1>>setpagedevice"
*ColorModel Gray/Grayscale: "<</cupsColorSpace 0>>setpagedevice"
*CloseUI: *ColorModel
)Z";
  }
  // Duplex defaults to off, with long-edge and short-edge choices.
  if (o.duplex) {
    ppd += R"Z(*OpenUI *Duplex/2-Sided Printing: PickOne
*OrderDependency: 10 AnySetup *Duplex
*DefaultDuplex: None
*Duplex None/Off: "<</Duplex false>>setpagedevice"
*Duplex DuplexNoTumble/Long Edge: "<</Duplex true/Tumble false>>setpagedevice"
*Duplex DuplexTumble/Short Edge: "<</Duplex true/Tumble true>>setpagedevice"
*CloseUI: *Duplex
)Z";
  }
  return ppd;
}

}  // namespace

// Without root, cupsd runs its filters and backends as the test's own user.
std::string run_as() {
  // As root, the empty result leaves User and Group to cupsd's defaults.
  if (::geteuid() == 0) return "";
  const passwd* pw = ::getpwuid(::geteuid());
  const group* gr = ::getgrgid(::getegid());
  // If either name cannot be looked up, cupsd's defaults stand as well.
  if (!pw || !gr) return "";
  return fmt::format("User {}\nGroup {}\n", pw->pw_name, gr->gr_name);
}

// The state of one scheduler: its folder, socket and port, the children to stop, and what the
// environment held before the constructor changed it.
struct PrivateCupsd::Impl {
  fs::path root;
  std::string socket;
  int port = 0;
  Child cupsd;
  Child dbus;
  // Everywhere queues are also added to eve_captures and eve_uris, in the same order as here.
  std::vector<Child> printers;  // ippeveprinter per Everywhere queue
  std::vector<fs::path> eve_captures;
  std::map<std::string, std::string> eve_uris;  // queue name -> the ippeveprinter's address
  std::string previous_server;
  bool had_previous_server = false;
  std::optional<std::string> previous_server_root;
  // Starts as the address of a socket that is never created, so children find no system bus until
  // start_dbus replaces it.
  std::string bus_address;

  // Each child reaches this scheduler and this object's bus, whatever the test process inherited.
  std::vector<std::string> env() const {
    return environment({{"CUPS_SERVER", socket}, {"DBUS_SYSTEM_BUS_ADDRESS", bus_address}});
  }

  // Runs a command to completion; a non-zero exit or a signal fails with the command line and all
  // of commands.log.
  Result<void> run(std::vector<std::string> argv) const {
    fs::path out = root / "log" / "commands.log";
    const pid_t pid = ZEMBRIT_TRY(spawn(argv, env(), out));
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return failf("{} failed: {}", fmt::join(argv, " "), read_text(out));
    }
    return {};
  }

  // Creates the folder tree; root is 0755 so cupsd and its children can enter it, and capture is
  // 0777 so the backend can write there whichever user runs it.
  Result<void> start_cupsd(const CupsdOptions& options) {
    for (auto d : {"etc", "log", "cache", "state", "spool/tmp", "bin/backend", "capture"}) fs::create_directories(root / d);
    fs::permissions(root, fs::perms(0755));
    fs::permissions(root / "capture", fs::perms(0777));
    // Links the system's filters and helpers into the private ServerBin, skipping those this
    // machine lacks.
    for (auto d : {"filter", "cgi-bin", "daemon", "driver", "monitor", "notifier"}) {
      if (fs::exists(fs::path("/usr/lib/cups") / d)) fs::create_directory_symlink(fs::path("/usr/lib/cups") / d, root / "bin" / d);
    }
    // Of the system's backends only these four are linked; next to them sits the capture backend.
    for (auto b : {"ipp", "ipps", "http", "socket"}) {
      if (fs::exists(fs::path("/usr/lib/cups/backend") / b)) {
        fs::create_symlink(fs::path("/usr/lib/cups/backend") / b, root / "bin/backend" / b);
      }
    }
    // Mode 0700: cupsd runs the backend as root, so it can write wherever the test reads.
    write_text(root / "bin/backend/capture", kCaptureBackend, fs::perms(0700));
    write_text(root / "etc/cups-files.conf", fmt::format(R"Z(ServerRoot {0}/etc
AccessLog {0}/log/access_log
ErrorLog {0}/log/error_log
PageLog {0}/log/page_log
CacheDir {0}/cache
StateDir {0}/state
RequestRoot {0}/spool
TempDir {0}/spool/tmp
ServerBin {0}/bin
DataDir /usr/share/cups
FileDevice No
Sandboxing Relaxed
{1})Z",
                                                         root.string(), run_as()));
    // cupsd is started with this address and keeps it even after start_dbus runs later.
    bus_address = "unix:path=" + (root / "no-bus").string();
    std::string last_error;
    // Each attempt rewrites cupsd.conf with a new port, since the port may be taken before cupsd
    // binds it.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = free_tcp_port();
      write_text(root / "etc/cupsd.conf", fmt::format(R"Z({}{}
Listen {}
LogLevel {}
MaxLogSize 0
LimitRequestBody {}
{}Browsing {}
DefaultAuthType None
WebInterface No
JobRetryLimit 0
PreserveJobHistory No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
)Z",
                                                      options.share_printers ? "Port " : "Listen 127.0.0.1:",
                                                      port, socket, options.log_level, options.max_request_bytes,
                                                      (options.max_jobs > 0 ? fmt::format("MaxJobs {}\n", options.max_jobs)
                                                                            : std::string()) +
                                                          (options.max_copies > 0
                                                               ? fmt::format("MaxCopies {}\n", options.max_copies)
                                                               : std::string()),
                                                      options.share_printers ? "On\nBrowseLocalProtocols dnssd" : "Off"));
      // -f keeps cupsd in the foreground, so this pid is the scheduler itself and can be signalled
      // and reaped.
      cupsd.pid = ZEMBRIT_TRY(spawn({"cupsd", "-f", "-c", (root / "etc/cupsd.conf").string(), "-s",
                                     (root / "etc/cups-files.conf").string()},
                                    env(), root / "log/cupsd.out"));
      // A loaded machine may take many seconds to start it: wait until it answers or ends.
      bool up = false;
      (void)eventually([&] { return (up = can_connect_unix(socket) && can_connect_tcp(port)) || cupsd.exited(); });
      // Ready only when both the socket and the TCP port answer; an exit ends the wait early.
      if (up) return {};
      // Keeps the logs of this attempt for the message returned if every attempt fails.
      last_error = read_text(root / "log/cupsd.out") + read_text(root / "log/error_log");
      cupsd.stop();
      // Removes the socket file the stopped scheduler left behind before the next attempt.
      fs::remove(socket);
    }
    return failf("cupsd did not start: {}", last_error);
  }

  // Starts one bus per object; later calls return at once. Its policy lets any client own any name
  // and send anywhere.
  Result<void> start_dbus() {
    if (dbus.pid > 0) return {};
    fs::path bus = root / "dbus.sock";
    write_text(root / "etc/dbus.conf", fmt::format(R"Z(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
)Z",
                                                   bus.string()));
    dbus.pid = ZEMBRIT_TRY(spawn({"dbus-daemon", "--config-file=" + (root / "etc/dbus.conf").string(), "--nofork"},
                                 env(), root / "log/dbus.out"));
    bool up = false;
    (void)eventually([&] { return (up = can_connect_unix(bus.string())) || dbus.exited(); });
    // Only children started from now on, such as ippeveprinter and lpadmin, get the new address.
    if (up) {
      bus_address = "unix:path=" + bus.string();
      return {};
    }
    return failf("dbus-daemon did not start: {}", read_text(root / "log/dbus.out"));
  }

  // Print servers go first, then the scheduler, then the bus that both may use.
  void stop_all() {
    for (auto& p : printers) p.stop();
    cupsd.stop();
    dbus.stop();
  }
};

// On failure error_ is set and the environment is left as it was; the object must not be used
// further.
PrivateCupsd::PrivateCupsd(const CupsdOptions& options) : impl_(std::make_unique<Impl>()) {
  // A short path: the local socket's name must fit into sockaddr_un.
  char pattern[] = "/tmp/zembrit-cupsd-XXXXXX";
  if (!::mkdtemp(pattern)) {
    error_ = "Failed to create the scheduler's folder";
    return;
  }
  // Set only after mkdtemp succeeds, so an empty root in the destructor means no folder exists.
  impl_->root = pattern;
  impl_->socket = (impl_->root / "cups.sock").string();
  // Saved before CUPS_SERVER is changed so the destructor can restore it.
  if (const char* previous = std::getenv("CUPS_SERVER")) {
    impl_->had_previous_server = true;
    impl_->previous_server = previous;
  }
  // A scheduler that did not start leaves CUPS_SERVER and CUPS_SERVERROOT untouched.
  auto started = impl_->start_cupsd(options);
  if (!started) {
    error_ = started.error().message;
    return;
  }
  ::setenv("CUPS_SERVER", impl_->socket.c_str(), 1);
  cupsSetServer(impl_->socket.c_str());
  // libcups reads a local scheduler's settings (cupsctl, cupsAdminGetServerSettings) and the
  // system's lpoptions from CUPS_SERVERROOT: this scheduler's, not the machine's. Threads that
  // start from now on read it.
  if (const char* previous = std::getenv("CUPS_SERVERROOT")) impl_->previous_server_root = previous;
  ::setenv("CUPS_SERVERROOT", (impl_->root / "etc").c_str(), 1);
}

// Children are stopped before the environment is restored. CUPS_SERVER is restored or unset even
// when construction failed.
PrivateCupsd::~PrivateCupsd() {
  impl_->stop_all();
  if (impl_->had_previous_server) {
    ::setenv("CUPS_SERVER", impl_->previous_server.c_str(), 1);
  } else {
    ::unsetenv("CUPS_SERVER");
  }
  // Returns libcups to its default way of finding a server.
  cupsSetServer(nullptr);
  // CUPS_SERVERROOT is unset only after a successful start, since a failed one never set it.
  if (impl_->previous_server_root)
    ::setenv("CUPS_SERVERROOT", impl_->previous_server_root->c_str(), 1);
  else if (ok())
    ::unsetenv("CUPS_SERVERROOT");
  // remove_all reports errors through ec, so the destructor never throws.
  std::error_code ec;
  // ZEMBRIT_KEEP_CUPSD=1 keeps the folder (logs, spool, captures) for a look after a failure.
  if (std::getenv("ZEMBRIT_KEEP_CUPSD")) {
    std::fprintf(stderr, "cupsd folder kept: %s\n", impl_->root.c_str());
  } else if (!impl_->root.empty()) {
    fs::remove_all(impl_->root, ec);
  }
}

const std::string& PrivateCupsd::server() const { return impl_->socket; }
int PrivateCupsd::port() const { return impl_->port; }
const fs::path& PrivateCupsd::root() const { return impl_->root; }
// -1 once the scheduler has been stopped.
pid_t PrivateCupsd::pid() const { return impl_->cupsd.pid; }

// The generated PPD is written next to the scheduler's folders; the capture backend strips
// "capture:" from the device URI to find the folder it writes to. -E enables the queue and lets it
// accept jobs. Location and description are passed only when non-empty.
Result<void> PrivateCupsd::add_ppd_queue(const std::string& name, const PpdQueueOptions& options) {
  fs::path ppd = impl_->root / (name + ".ppd");
  write_text(ppd, generate_ppd(options));
  std::vector<std::string> argv = {"lpadmin", "-p", name, "-E", "-v", "capture:" + (impl_->root / "capture").string(),
                                   "-P", ppd.string()};
  if (!options.location.empty()) argv.insert(argv.end(), {"-L", options.location});
  if (!options.info.empty()) argv.insert(argv.end(), {"-D", options.info});
  return impl_->run(argv);
}

// Same device as add_ppd_queue, with a PPD supplied by the caller and no location or description.
Result<void> PrivateCupsd::add_queue_from_ppd(const std::string& name, const fs::path& ppd) {
  return impl_->run({"lpadmin", "-p", name, "-E", "-v", "capture:" + (impl_->root / "capture").string(), "-P",
                     ppd.string()});
}

// Each Everywhere queue has its own folder eve-<name> holding an ippeveprinter spool and a capture
// folder. The print command names files by a nanosecond timestamp, so they sort in arrival order,
// and renames the .tmp to .prn so captured() never reads a half-copied file. Up to five ports are
// tried.
Result<void> PrivateCupsd::add_everywhere_queue(const std::string& name, const EverywhereQueueOptions& options) {
  ZEMBRIT_TRY(impl_->start_dbus());
  fs::path dir = impl_->root / ("eve-" + name);
  fs::create_directories(dir / "spool");
  fs::create_directories(dir / "capture");
  // The print command: keeps a copy of each document with its format.
  write_text(dir / "capture.sh",
             fmt::format("#!/bin/sh\nn=$(date +%s%N)\ncp \"$1\" \"{0}/capture/$n.tmp\"\n"
                         "printf '%s' \"$CONTENT_TYPE\" > \"{0}/capture/$n.type\"\n"
                         "mv \"{0}/capture/$n.tmp\" \"{0}/capture/$n.prn\"\n",
                         dir.string()),
             fs::perms(0755));
  std::vector<std::string> argv = {"ippeveprinter", "-c", (dir / "capture.sh").string(), "-d", (dir / "spool").string(),
                                   "-n", "localhost", "-r", "off", "-f", options.formats, "-M", "Zembrit",
                                   "-m", "Everywhere Test"};
  if (options.duplex) argv.push_back("-2");
  std::string last_output;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = free_tcp_port();
    std::vector<std::string> args = argv;
    args.insert(args.end(), {"-p", std::to_string(port), name});
    // Not yet recorded, so a printer that does not come up is stopped here.
    Child child{ZEMBRIT_TRY(spawn(args, impl_->env(), dir / "ippeveprinter.out"))};
    bool up = false;
    (void)eventually([&] { return (up = can_connect_tcp(port)) || child.exited(); });
    if (!up) {
      child.stop();
      last_output = read_text(dir / "ippeveprinter.out");
      continue;
    }
    // Recorded only once it answers; the destructor stops it through this copy.
    impl_->printers.push_back(child);
    impl_->eve_captures.push_back(dir / "capture");
    impl_->eve_uris[name] = fmt::format("ipp://localhost:{}/ipp/print", port);
    return add_driverless_queue(name, impl_->eve_uris[name]);
  }
  return failf("ippeveprinter did not start: {}", last_output);
}

// lpadmin returns before the scheduler has queried the printer, so this polls every 20 ms for up
// to kPatience, over the local socket with a 5000 ms connect timeout, until the destination
// reports supported media. dest and info are freed on every round.
Result<void> PrivateCupsd::add_driverless_queue(const std::string& name, const std::string& printer_uri) {
  ZEMBRIT_TRY(impl_->run({"lpadmin", "-p", name, "-E", "-v", printer_uri, "-m", "everywhere"}));
  // The scheduler makes the queue's driver from the printer's answers in the background:
  // wait until the queue reports its media.
  http_t* http = httpConnect2(impl_->socket.c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (!http) return fail("Failed to connect to cupsd");
  const bool ready = eventually(
      [&] {
        bool media = false;
        if (cups_dest_t* dest = cupsGetNamedDest(http, name.c_str(), nullptr)) {
          if (cups_dinfo_t* info = cupsCopyDestInfo(http, dest)) {
            media = cupsFindDestSupported(http, dest, info, "media") != nullptr;
            cupsFreeDestInfo(info);
          }
          cupsFreeDests(1, dest);
        }
        return media;
      },
      kPatience, [] { std::this_thread::sleep_for(20ms); });
  httpClose(http);
  // The failure carries the end of the scheduler's log.
  if (!ready) return failf("Everywhere queue {} got no driver: {}", name, error_log());
  return {};
}

// Where cupsd keeps queue PPDs under its ServerRoot; whether the file exists is not checked.
fs::path PrivateCupsd::queue_ppd(const std::string& name) const { return impl_->root / "etc" / "ppd" / (name + ".ppd"); }

Result<void> PrivateCupsd::add_device_queue(const std::string& name, const std::string& device_uri) {
  return impl_->run({"lpadmin", "-p", name, "-E", "-v", device_uri, "-m", "raw"});
}

// Empty for names that are not Everywhere queues.
std::string PrivateCupsd::everywhere_printer_uri(const std::string& name) const {
  auto found = impl_->eve_uris.find(name);
  return found == impl_->eve_uris.end() ? std::string() : found->second;
}

// These wrappers run through Impl::run, so a failure includes commands.log.
Result<void> PrivateCupsd::delete_queue(const std::string& name) { return impl_->run({"lpadmin", "-x", name}); }
Result<void> PrivateCupsd::set_default(const std::string& name) { return impl_->run({"lpadmin", "-d", name}); }
Result<void> PrivateCupsd::stop_queue(const std::string& name) { return impl_->run({"cupsdisable", name}); }
Result<void> PrivateCupsd::start_queue(const std::string& name) { return impl_->run({"cupsenable", name}); }
Result<void> PrivateCupsd::reject_jobs(const std::string& name) { return impl_->run({"cupsreject", name}); }
Result<void> PrivateCupsd::accept_jobs(const std::string& name) { return impl_->run({"cupsaccept", name}); }

// A no-op without a running scheduler. SIGSTOP cannot be caught; Child::stop sends SIGCONT first,
// so a frozen scheduler still stops.
void PrivateCupsd::freeze(bool frozen) {
  if (impl_ && impl_->cupsd.pid > 0) ::kill(impl_->cupsd.pid, frozen ? SIGSTOP : SIGCONT);
}

// Files are named job-%08d, so sorting names sorts job ids: job-00000009 comes before
// job-00000010. A missing .meta leaves the defaults, and a folder that cannot be read yields no
// jobs.
std::vector<CapturedJob> PrivateCupsd::captured() const {
  std::vector<CapturedJob> jobs;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(impl_->root / "capture", ec)) {
    if (e.path().extension() == ".prn") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    CapturedJob job;
    job.data = read_text(f);
    std::istringstream meta(read_text(fs::path(f).replace_extension(".meta")));
    std::string line;
    while (std::getline(meta, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      // Split at the first '=', so "options=media=A4 sides=two-sided" keeps "media=A4
      // sides=two-sided" whole.
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "queue") job.queue = value;
      if (key == "job-id") job.job_id = std::atoi(value.c_str());
      if (key == "user") job.user = value;
      if (key == "copies") job.copies = std::atoi(value.c_str());
      if (key == "content-type") job.content_type = value;
      if (key == "options") job.options = value;
      if (key == "title") job.title = value;
    }
    jobs.push_back(std::move(job));
  }
  for (size_t i = 0; i < impl_->eve_captures.size(); ++i) {
    std::vector<fs::path> eve;
    for (const auto& e : fs::directory_iterator(impl_->eve_captures[i], ec)) {
      if (e.path().extension() == ".prn") eve.push_back(e.path());
    }
    std::sort(eve.begin(), eve.end());
    for (const auto& f : eve) {
      CapturedJob job;
      // The queue name follows "eve-": the folder eve-Office gives "Office". These jobs have no
      // job id, user, copies or title.
      job.queue = impl_->eve_captures[i].parent_path().filename().string().substr(4);
      job.data = read_text(f);
      job.content_type = read_text(fs::path(f).replace_extension(".type"));
      jobs.push_back(std::move(job));
    }
  }
  return jobs;
}

// Re-reads every capture each 10 ms and may return more than `count` jobs; on timeout it reports
// the last count seen.
Result<std::vector<CapturedJob>> PrivateCupsd::wait_for_jobs(size_t count, std::chrono::milliseconds timeout) const {
  std::vector<CapturedJob> jobs;
  if (eventually([&] { return (jobs = captured()).size() >= count; }, timeout,
                 [] { std::this_thread::sleep_for(10ms); }))
    return jobs;
  return failf("{} of {} jobs captured after {} ms; scheduler log:\n{}", jobs.size(), count, timeout.count(),
               error_log());
}

// cupsGetJobs2 returns -1 on error, which counts as not idle and frees nothing. On timeout the
// last count is reported.
Result<void> PrivateCupsd::wait_until_idle(std::chrono::milliseconds timeout) const {
  http_t* http = httpConnect2(impl_->socket.c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (!http) return fail("Failed to connect to cupsd");
  int active = -1;
  (void)eventually(
      [&] {
        cups_job_t* jobs = nullptr;
        active = cupsGetJobs2(http, &jobs, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
        cupsFreeJobs(std::max(active, 0), jobs);
        return active == 0;
      },
      timeout, [] { std::this_thread::sleep_for(10ms); });
  httpClose(http);
  if (active != 0) return failf("cupsd still has {} active jobs", active);
  return {};
}

// 0 while the log does not exist yet.
std::size_t PrivateCupsd::log_size() const {
  std::error_code ec;
  const auto size = fs::file_size(impl_->root / "log/error_log", ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

// Scans from the offset for each "Returning IPP " and takes the text between the next " for " and
// " (": the line above gives "Create-Job". An offset past the end finds nothing.
std::vector<std::string> PrivateCupsd::answered_since(std::size_t log_offset) const {
  // "[Client 7] Returning IPP successful-ok for Create-Job (ipp://localhost/printers/Q) from localhost."
  const std::string log = read_text(impl_->root / "log/error_log");
  std::vector<std::string> found;
  for (std::size_t at = log_offset; (at = log.find("Returning IPP ", at)) != std::string::npos; ++at) {
    const std::size_t op = log.find(" for ", at);
    const std::size_t end = op == std::string::npos ? op : log.find(" (", op);
    if (end != std::string::npos) found.push_back(log.substr(op + 5, end - op - 5));
  }
  return found;
}

// Long logs are cut to their last 8000 bytes.
std::string PrivateCupsd::error_log() const {
  std::string log = read_text(impl_->root / "log/error_log");
  // The end is what matters.
  if (log.size() > 8000) log = log.substr(log.size() - 8000);
  return log;
}

}  // namespace zembrit::testing
