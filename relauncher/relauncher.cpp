/*
 * Parses the arguments and either prints the parser's own answer and returns its status, or runs
 * the single chosen subcommand and returns 0 on success or 1 after an error line. The log is
 * started only for verbose subcommands, and before the subcommand runs.
 */
#include "relauncher.h"

#include <iostream>

#include "cleanup.h"
#include "logger.h"
#include "replace.h"
#include "restart.h"
#include "base/utf8.h"

namespace zembrit::relauncher {
namespace {

// Merges the lambdas into one visitor, so std::visit calls the one whose parameter matches the
// active alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Compiles only while every Subcommand alternative has a `verbose` member.
bool verbose_of(const Subcommand& command) {
  return std::visit([](const auto& c) { return c.verbose; }, command);
}

}  // namespace

Result<> run_subcommand(const Subcommand& command) {
  return std::visit(
      Overloaded{
          [](const ReplaceCommand& c) { return replace_application(c.verbose, c.source, c.target); },
          [](const RestartCommand& c) {
            return restart_application(c.verbose, c.app_path, c.wait_time);
          },
          [](const InstallDmgCommand&) -> Result<> { return fail("DMG 安装仅在 macOS 上支持"); },
          [](const CleanupCommand& c) { return cleanup(c.temp_dir, c.pattern, c.verbose); },
      },
      command);
}

int run_relauncher(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = parse_command_line(args);
  if (auto* answer = std::get_if<ParserAnswer>(&parsed)) {
    out << answer->out << std::flush;
    err << answer->err << std::flush;
    return answer->status;
  }
  const Subcommand& command = std::get<RelauncherCli>(parsed).command;
  if (verbose_of(command)) {
    // A log that fails to start only produces a warning; the subcommand still runs.
    if (auto logger = init_relauncher_logger(); !logger) {
      err << "警告: 初始化日志失败: " << logger.error() << "\n" << std::flush;
    }
  }
  if (auto result = run_subcommand(command); !result) {
    // Paths from the command line may hold bytes that are not UTF-8.
    err << "错误: " << utf8::lossy(result.error()) << "\n" << std::flush;
    return 1;
  }
  return 0;
}

int relauncher_main(int argc, char** argv) {
  // With argc 0 the list is empty instead of starting past the end of argv.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run_relauncher(args, std::cout, std::cerr);
}

}  // namespace zembrit::relauncher
