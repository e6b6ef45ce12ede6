/*
 * Restarts an application: after an optional sleep the path is resolved to a program file, which
 * is started detached, and each step is logged when verbose is set.
 */
#include "restart.h"

#include <fmt/format.h>

#include "app_program.h"
#include "logger.h"
#include "process.h"
#include "wait.h"

namespace zembrit::relauncher {

Result<> restart_application(bool verbose, const std::string& app_path, std::uint64_t wait_time) {
  if (wait_time > 0) {
    vlog(verbose, fmt::format("等待 {} 秒后重启应用程序...", wait_time));
    sleep_seconds(wait_time);
  }
  vlog(verbose, "重启应用程序: " + app_path);
  // A folder application is started through its program file.
  auto program = program_of(app_path);
  if (!program) return fail(program.error());
  // Either failure returns its message unchanged.
  if (auto started = start_detached(*program); !started) return fail(started.error());
  vlog(verbose, "应用程序已重启");
  return {};
}

}  // namespace zembrit::relauncher
