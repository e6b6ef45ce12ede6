#include "replace.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "backup.h"
#include "file_ops.h"
#include "logger.h"
#include "path_components.h"
#include "restart.h"
#include "rsync.h"
#include "safety.h"
#include "wait.h"

namespace zembrit::relauncher {
namespace {

// Whether the path's status can be read (following links), and whether it is a folder.
struct PathState {
  bool exists = false;
  bool folder = false;
};

PathState state_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, S_ISDIR(st.st_mode)};
}

Result<> create_parent(const std::string& target) {
  if (auto parent = parent_of(target)) return create_folders(*parent);
  return {};
}

}  // namespace

Result<> replace_application(bool verbose, const std::string& source, const std::string& target) {
  vlog(verbose, fmt::format("开始替换应用程序: {} -> {}", source, target));

  const PathState source_state = state_of(source);
  if (!source_state.exists) return fail("源文件不存在: " + source);
  if (auto allowed = check_target_allowed(target); !allowed) return allowed;
  if (auto apart = check_paths_apart(source, target); !apart) return apart;

  vlog(verbose, fmt::format("等待 {} 秒让主应用程序完全退出...", kExitWaitSeconds));
  sleep_seconds(kExitWaitSeconds);

  const PathState target_state = state_of(target);
  bool backed_up = false;  // the old application's copy exists (its description may not)
  std::string backup_failure;
  if (target_state.exists) {
    vlog(verbose, "创建应用程序备份...");
    if (auto backup = create_backup(target, &backed_up)) {
      vlog(verbose, "已创建备份: " + *backup);
    } else {
      backup_failure = backup.error();
      vlog(verbose, "警告: 创建备份失败: " + backup_failure);
    }
  }

  vlog(verbose, "复制新应用程序到目标位置: " + target);
  if (source_state.folder) {
    if (target_state.exists) {
      // Without a copy of it the old folder stays: losing it with no copy left is never an option.
      if (!backed_up) return fail("创建备份失败，未删除旧版本: " + backup_failure);
      vlog(verbose, "删除旧版本: " + target);
      if (auto removed = remove_folder(target); !removed) return removed;
    }
    if (auto parent = create_parent(target); !parent) return parent;
    vlog(verbose, fmt::format("复制新版本: {} -> {}", source, target));
    auto run = run_rsync(absolute_text(source) + "/", absolute_text(target));
    if (!run) return fail(run.error());
    if (!run->success()) return fail("复制应用程序失败: " + rsync_error_text(*run));
  } else {
    if (auto parent = create_parent(target); !parent) return parent;
    if (auto copied = copy_file_over(source, target); !copied) return copied;
  }
  vlog(verbose, "应用程序替换完成");

  sleep_seconds(kRestartWaitSeconds);
  if (auto restarted = restart_application(verbose, target, 0)) {
    vlog(verbose, "应用程序已重启");
  } else {
    vlog(verbose, "警告: 重启应用程序失败: " + restarted.error());
  }
  return {};
}

}  // namespace zembrit::relauncher
