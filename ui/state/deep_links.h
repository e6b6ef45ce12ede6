#pragma once
// Deep links: sign-in answers handed to the running program as web addresses whose query
// carries "token" (and "state"). on_open_urls reads the first address and hands the token over
// on a short-lived thread; the sign-in check (app_state::accept_oauth_callback) refuses answers
// to no sign-in of ours. After a hand-over WINDOW_ACTIVATION_FLAG asks the main window to come
// to the front.
//
// On Linux the system reaches the program through a `zembrit:` URL handler (.desktop file in the
// user's data folder) that starts a second process, which passes its URLs over a per-user local
// socket to the running one:
//
//   ui::install_url_handler(program_path);                       // at start-up
//   auto listener = ui::DeepLinkListener::start_for_ui(sign_in); // running instance
//   ui::send_deep_links(urls);                                   // second instance, then exit

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_state/deps.h"
#include "base/error.h"

namespace zembrit::ui {

// Set after a deep-link sign-in; the main layout takes it (exchange(false)) and raises the window.
extern std::atomic<bool> WINDOW_ACTIVATION_FLAG;

// UI thread; never blocks. Logs the addresses without their query (the token is never logged).
void on_open_urls(const std::vector<std::string>& urls, app_state::SignInDeps sign_in);
// The body of the hand-over thread: its own runtime, then process_deep_link_token.
void deep_link_thread(app_state::SignInDeps sign_in, std::string token, std::optional<std::string> state);
boost::asio::awaitable<void> process_deep_link_token(app_state::SignInDeps sign_in, std::string token,
                                                     std::optional<std::string> state);

// "Received URLs: " form: each address cut before its query ("?") or fragment ("#").
std::string without_query(const std::string& url);

// $XDG_RUNTIME_DIR/zembrit/deep-links.sock, else /tmp/zembrit-<uid>/deep-links.sock.
std::filesystem::path deep_link_socket_path();

// Listens on the socket (folder 0700, socket 0600; peers of another user are refused) and calls
// `on_urls` on its own thread with the URLs of each connection (one per line).
class DeepLinkListener {
 public:
  using Callback = std::function<void(std::vector<std::string>)>;
  static Result<std::unique_ptr<DeepLinkListener>> start(const std::filesystem::path& socket_path, Callback on_urls);
  // Delivers to on_open_urls on the Qt main thread (needs a QCoreApplication).
  static Result<std::unique_ptr<DeepLinkListener>> start_for_ui(app_state::SignInDeps sign_in);
  ~DeepLinkListener();
  DeepLinkListener(const DeepLinkListener&) = delete;
  DeepLinkListener& operator=(const DeepLinkListener&) = delete;

 private:
  struct Impl;
  explicit DeepLinkListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Hands URLs to the running instance; fails when none listens.
Result<> send_deep_links(const std::vector<std::string>& urls,
                         const std::filesystem::path& socket_path = deep_link_socket_path());

// Whether a command-line argument is a deep link for us ("zembrit:" scheme, any case).
bool is_deep_link(std::string_view argument);

// Writes <data>/applications/zembrit-url-handler.desktop (Exec = `program` %u, MimeType
// x-scheme-handler/zembrit) and makes it the scheme's default in <data>/applications/mimeapps.list,
// keeping the file's other lines. `data_home` defaults to the user's data folder.
Result<std::filesystem::path> install_url_handler(const std::filesystem::path& program,
                                                  std::optional<std::filesystem::path> data_home = {});

// The running instance's part in one call: installs the URL handler for `program` and starts the
// listener for the UI (logging at WARN what fails, and going on without deep links). Keep the
// result alive for the life of the UI.
std::unique_ptr<DeepLinkListener> start_deep_links(app_state::SignInDeps sign_in,
                                                   const std::filesystem::path& program);

}  // namespace zembrit::ui
