/*
 * Receives deep-link URLs over a per-user Unix socket and hands the sign-in token they carry to
 * the OAuth callback. DeepLinkListener::start checks the socket's folder, replaces a socket file
 * no instance answers on, binds, and runs one thread that polls the listening socket and a wake
 * pipe. Each connection from the same user is read, answered with "ok" and split into lines for
 * the callback. start_for_ui queues those URLs onto the Qt application's thread, where
 * on_open_urls takes the token and state and runs process_deep_link_token on a detached thread.
 * send_deep_links is the client side, also used with no URLs as a liveness probe, and
 * install_url_handler registers the program for the scheme.
 */
#include "ui/state/deep_links.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app_state/oauth_callbacks.h"
#include "async/spawn.h"
#include "cli/cli.h"
#include "log/log.h"
#include "platform/folders.h"
#include "types/url.h"
#include "ui/state/log_target.h"

namespace zembrit::ui {
namespace fs = std::filesystem;

// Set to true by process_deep_link_token once a callback is accepted; nothing in this code resets
// it.
std::atomic<bool> WINDOW_ACTIVATION_FLAG{false};

namespace {

// Cap on bytes read from one connection; the check runs before each read, so a message can exceed
// it by up to one 4096-byte buffer.
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr std::string_view kDesktopFile = "zembrit-url-handler.desktop";
constexpr std::string_view kScheme = "x-scheme-handler/zembrit";

std::string errno_text() { return std::strerror(errno); }

// A folder only this user can use: created 0700, or an existing one that is ours, not a link,
// and not open to others.
Result<> private_folder(const fs::path& folder) {
  // EEXIST is tolerated so an existing folder is reused, but it must then pass the lstat checks
  // below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return failf("Failed to create {}: {}", folder.string(), errno_text());
  struct stat st{};
  // lstat rather than stat, so a symlink pointing at a directory is seen as a link and refused by
  // S_ISDIR.
  if (::lstat(folder.c_str(), &st) != 0) return failf("Failed to inspect {}: {}", folder.string(), errno_text());
  // Any group or other permission bit fails: mode 0750 is refused, 0700 passes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return failf("Refusing {}: not a private folder of this user", folder.string());
  return {};
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // ">=" keeps one byte for the terminating NUL, which the zeroed addr already holds, so memcpy
  // copies only the path bytes.
  if (path.native().size() >= sizeof(addr.sun_path)) return failf("Socket path too long: {}", path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return addr;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The program as Exec's first word. A path of plain characters is written bare: xdg-open without
// a desktop environment takes the first word literally, quotes included. Any other path is
// quoted as desktop entries quote: in double quotes, '"', '`', '$' and '\' get a backslash,
// which the file's string escaping doubles; '%' is doubled.
std::string exec_quoted(const std::string& program) {
  // An empty path is not plain and comes out as a pair of double quotes.
  const bool plain = !program.empty() && std::all_of(program.begin(), program.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._+-").find(c) != std::string_view::npos;
  });
  if (plain) return program;
  std::string out = "\"";
  for (char c : program) {
    // Two backslash characters go in before the character, so "$" becomes \\$ in the file text; a
    // path with a space such as /opt/my app/run only gains surrounding quotes.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    // Doubled so the launcher does not read it as a field code like the %u that follows the
    // program.
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// `text` with `key=value` set in `section`, other lines kept.
std::string with_ini_entry(const std::string& text, const std::string& section, const std::string& key,
                           const std::string& value) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string header = "[" + section + "]";
  const std::string entry = key + "=" + value;
  // The header must match a whole line exactly; if none does, a new section is appended at the
  // end.
  auto start = std::find(lines.begin(), lines.end(), header);
  if (start == lines.end()) {
    // Adds a blank separator line unless the text already ends with one or is empty.
    if (!lines.empty() && !lines.back().empty()) lines.push_back("");
    lines.push_back(header);
    lines.push_back(entry);
  } else {
    // A section runs until the next line starting with "[" or the end of the text.
    auto end = std::find_if(start + 1, lines.end(), [](const std::string& l) { return l.starts_with("["); });
    // Only the first key= line in the section is replaced; later duplicates stay.
    auto existing = std::find_if(start + 1, end, [&](const std::string& l) { return l.starts_with(key + "="); });
    if (existing != end) {
      *existing = entry;
    } else {
      while (end != start + 1 && (end - 1)->empty()) --end;  // before the blank lines
      lines.insert(end, entry);
    }
  }
  std::string out;
  // Every line gets "\n", so input lacking a final newline comes back changed even when the entry
  // was already present.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

// Cuts at the first '?' or '#', so the logged form leaves out the query that carries the token.
std::string without_query(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

void on_open_urls(const std::vector<std::string>& urls, app_state::SignInDeps sign_in) {
  std::string shown = "[";
  for (const auto& u : urls) {
    if (shown.size() > 1) shown += ", ";
    debug_quoted(without_query(u), shown);
  }
  shown += "]";
  log::info(kStateTarget, "Received URLs: {}", shown);
  if (urls.empty()) {
    log::error(kStateTarget, "No deep link URL received");
    return;
  }
  // Only the first URL is acted on; any others are just logged.
  auto url = url::Url::parse(urls.front());
  if (!url) {
    log::error(kStateTarget, "Failed to parse deep link URL: {}", url.error().message);
    return;
  }
  std::optional<std::string> token, state;
  for (auto& [key, value] : url::parse_form_urlencoded(url->query().value_or(""))) {
    // The first occurrence of each key wins; repeated keys are ignored.
    if (key == "token" && !token) token = value;
    else if (key == "state" && !state) state = value;
  }
  if (!token) {
    log::error(kStateTarget, "Token not found in the deep link URL");
    return;
  }
  // Detached, so the sign-in work runs off the calling thread and nothing waits for or joins it.
  std::thread(deep_link_thread, std::move(sign_in), std::move(*token), std::move(state)).detach();
}

void deep_link_thread(app_state::SignInDeps sign_in, std::string token, std::optional<std::string> state) {
  boost::asio::io_context io;
  // With use_future, done.get() after io.run() rethrows on this thread any exception the coroutine
  // ended with.
  auto done = async::spawn(io, process_deep_link_token(std::move(sign_in), std::move(token), std::move(state)),
                           boost::asio::use_future);
  io.run();
  done.get();
}

boost::asio::awaitable<void> process_deep_link_token(app_state::SignInDeps sign_in, std::string token,
                                                     std::optional<std::string> state) {
  auto handed = co_await app_state::accept_oauth_callback(sign_in, std::move(token), std::move(state));
  if (!handed) {
    log::error(kStateTarget, "Failed to handle OAuth callback: {}", handed.error().message);
    co_return;
  }
  log::info(kStateTarget, "OAuth callback processed successfully");
  WINDOW_ACTIVATION_FLAG.store(true);
  log::info(kStateTarget, "Window activation flag set to true");
}

fs::path deep_link_socket_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // XDG_RUNTIME_DIR is used only when set to an absolute path; otherwise a per-uid folder under
  // /tmp, which private_folder then checks.
  fs::path base = runtime && *runtime == '/' ? fs::path(runtime) / "zembrit"
                                              : fs::path(fmt::format("/tmp/zembrit-{}", ::geteuid()));
  return base / "deep-links.sock";
}

bool is_deep_link(std::string_view argument) { return cli::is_deep_link(argument); }

struct DeepLinkListener::Impl {
  fs::path path;
  int listen_fd = -1;
  // Writing a byte to wake[1] makes poll in run see wake[0] readable and return, which is how the
  // listener thread is stopped.
  int wake[2] = {-1, -1};
  Callback on_urls;
  std::thread thread;

  // Wakes and joins the thread before closing listen_fd, so run never polls a closed descriptor;
  // the socket file is removed only if listening was reached.
  ~Impl() {
    if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
    if (thread.joinable()) thread.join();
    if (listen_fd >= 0) {
      ::close(listen_fd);
      ::unlink(path.c_str());
    }
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  void serve_one(int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    // SO_PEERCRED gives the connecting process's uid; a connection from another uid gets no reply
    // and no callback.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
      log::warn(kStateTarget, "Refused a deep link connection from another user");
      return;
    }
    // A 2-second receive timeout keeps a client that never ends its message from holding the
    // single listener thread; on timeout read fails, the loop ends, and what was read is still
    // delivered.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string text;
    char buf[4096];
    while (text.size() < kMaxMessage) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    (void)!::write(fd, "ok\n", 3);
    on_urls(split_lines(text));
  }

  void run() {
    while (true) {
      // Rebuilt on each pass because poll writes the revents fields.
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Any event on the wake pipe, hangup included, ends the loop even if a connection is
      // waiting.
      if (fds[1].revents) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Connections are served one at a time on this thread, so a slow callback delays the next
      // client.
      serve_one(fd);
      ::close(fd);
    }
  }
};

DeepLinkListener::DeepLinkListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeepLinkListener::~DeepLinkListener() = default;

Result<std::unique_ptr<DeepLinkListener>> DeepLinkListener::start(const fs::path& socket_path, Callback on_urls) {
  // The folder is created or verified before any socket exists.
  ZEMBRIT_TRY(private_folder(socket_path.parent_path()));
  const sockaddr_un addr = ZEMBRIT_TRY(socket_address(socket_path));
  auto impl = std::make_unique<Impl>();
  impl->path = socket_path;
  impl->on_urls = std::move(on_urls);
  // If a later step fails, Impl's destructor closes these pipe ends; listen_fd is still -1 so no
  // socket file is unlinked.
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return failf("Failed to create a pipe: {}", errno_text());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failf("Failed to create the deep link socket: {}", errno_text());
  // A socket file left by an instance that is gone is replaced; one that answers is in use.
  if (fs::exists(fs::symlink_status(socket_path))) {
    // With no URLs this only connects and waits for the reply; success means another instance is
    // listening.
    if (send_deep_links({}, socket_path)) {
      ::close(fd);
      return failf("Deep link socket {} is in use", socket_path.string());
    }
    ::unlink(socket_path.c_str());
  }
  // umask 0177 makes the socket file that bind creates mode 0600; the old mask is restored right
  // after.
  mode_t old = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    // errno is read before close can overwrite it.
    auto cause = errno_text();
    ::close(fd);
    return failf("Failed to listen on {}: {}", socket_path.string(), cause);
  }
  impl->listen_fd = fd;
  // The raw pointer stays valid because the owning listener's Impl destructor joins the thread
  // before Impl is freed.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<DeepLinkListener>(new DeepLinkListener(std::move(impl)));
}

Result<std::unique_ptr<DeepLinkListener>> DeepLinkListener::start_for_ui(app_state::SignInDeps sign_in) {
  return start(deep_link_socket_path(), [sign_in](std::vector<std::string> urls) {
    if (urls.empty()) return;  // a probe
    // QueuedConnection runs on_open_urls on the application object's thread, not on the listener
    // thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [sign_in, urls = std::move(urls)] { on_open_urls(urls, sign_in); },
        Qt::QueuedConnection);
  });
}

Result<> send_deep_links(const std::vector<std::string>& urls, const fs::path& socket_path) {
  const sockaddr_un addr = ZEMBRIT_TRY(socket_address(socket_path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failf("Failed to create a socket: {}", errno_text());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    auto cause = errno_text();
    ::close(fd);
    return failf("No running instance at {}: {}", socket_path.string(), cause);
  }
  std::string text;
  for (const auto& u : urls) text += u + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  char reply[8];
  // A single read; any non-empty reply counts, its content is not checked.
  ssize_t n = ::read(fd, reply, sizeof reply);
  ::close(fd);
  // Fails if some bytes were not written or no reply arrived.
  if (!rest.empty() || n <= 0) return failf("The running instance did not take the deep link");
  return {};
}

Result<fs::path> install_url_handler(const fs::path& program, std::optional<fs::path> data_home) {
  if (!data_home) {
    data_home = ZEMBRIT_TRY(platform::known_folder(platform::KnownFolder::LocalAppData));
  }
  fs::path apps = *data_home / "applications";
  std::error_code ec;
  fs::create_directories(apps, ec);
  if (ec) return failf("Failed to create {}: {}", apps.string(), ec.message());
  fs::path desktop = apps / kDesktopFile;
  // %u makes the launcher pass the opened URL as the program's argument.
  std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Zembrit\nExec={} %u\nNoDisplay=true\nTerminal=false\n"
      "MimeType={};\n",
      exec_quoted(program.string()), kScheme);
  // The write itself is not checked; the existence test only catches a file that could not be
  // created.
  std::ofstream(desktop, std::ios::binary | std::ios::trunc) << entry;
  if (!fs::exists(desktop)) return failf("Failed to write {}", desktop.string());

  fs::path mimeapps = apps / "mimeapps.list";
  std::string old;
  if (std::ifstream in{mimeapps, std::ios::binary}) {
    std::ostringstream text;
    text << in.rdbuf();
    old = text.str();
  }
  std::string updated = with_ini_entry(old, "Default Applications", std::string(kScheme), std::string(kDesktopFile));
  // mimeapps.list is rewritten only when its content would change.
  if (updated != old) {
    std::ofstream out(mimeapps, std::ios::binary | std::ios::trunc);
    out << updated;
    if (!out) return failf("Failed to write {}", mimeapps.string());
  }
  return desktop;
}

std::unique_ptr<DeepLinkListener> start_deep_links(app_state::SignInDeps sign_in, const fs::path& program) {
  // A failed install is only logged; the listener is started anyway.
  if (auto installed = install_url_handler(program); !installed)
    log::warn(kStateTarget, "Failed to install the zembrit: URL handler: {}", installed.error().message);
  auto listener = DeepLinkListener::start_for_ui(std::move(sign_in));
  if (!listener) {
    log::warn(kStateTarget, "Deep links are not available: {}", listener.error().message);
    // nullptr means deep links are unavailable; the failure is logged rather than returned.
    return nullptr;
  }
  return std::move(*listener);
}

}  // namespace zembrit::ui
