// Node's once-per-process set-up.

#include "script/runtime_impl.h"

#include <cctype>
#include <filesystem>

#include <signal.h>

#include <fmt/format.h>

#include "script/node_process.h"

namespace zembrit::script {

namespace {

std::mutex process_mutex;
Process* process_state = nullptr;

}  // namespace

int interrupt_signal() { return SIGRTMIN + 4; }

Process& process_init(const std::vector<std::string>& v8_flags) {
  std::lock_guard lock(process_mutex);
  if (process_state) return *process_state;
  process_state = new Process();  // lives until the process ends, as Node's platform does
  process_state->init = node::InitializeOncePerProcess(node_process_args(v8_flags), node_process_flags());
  // Node ignores SIGPIPE only with its own signal handling, which stays off here: without this a
  // script writing to a closed pipe (a child's stdin, say) would end the host process. A host
  // that has chosen its own disposition keeps it.
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
  // A runtime thread blocked in a system call is interrupted with this signal.
  struct sigaction interrupt {};
  interrupt.sa_handler = [](int) {};
  sigemptyset(&interrupt.sa_mask);
  interrupt.sa_flags = 0;
  sigaction(interrupt_signal(), &interrupt, nullptr);
  const auto& init = *process_state->init;
  if (init.early_return() || !init.platform()) {
    std::string text;
    for (const auto& e : init.errors()) text += (text.empty() ? "" : "; ") + e;
    process_state->error = "Failed to initialize the script runtime: " + (text.empty() ? "exit code " + std::to_string(init.exit_code()) : text);
  }
  return *process_state;
}

std::string current_dir_url() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return "file:///";
  std::string out = "file://";
  for (unsigned char c : dir.generic_string()) {
    if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (out.back() != '/') out += '/';
  return out;
}

Result<void> initialize_process(const std::vector<std::string>& v8_flags) {
  auto& process = process_init(v8_flags);
  if (!process.error.empty()) return fail(process.error);
  return {};
}

}  // namespace zembrit::script
