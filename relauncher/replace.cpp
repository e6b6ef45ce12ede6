#include "replace.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "backup.h"
#include "file_ops.h"
#include "folder_swap.h"
#include "logger.h"
#include "os_error.h"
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

// Copies the folder `source` into a staging folder beside the target and swaps it in once the
// copy is complete; the old folder, then in the staging folder's place, is removed last.
Result<> install_folder(bool verbose, const std::string& source, const std::string& target,
                        const PathState& target_state, bool backed_up, const std::string& backup_failure) {
  if (target_state.exists) {
    // Without a copy of it the old folder stays: losing it with no copy left is never an option.
    if (!backed_up) return fail("创建备份失败，未删除旧版本: " + backup_failure);
    if (!target_state.folder) return fail(os_error_text(ENOTDIR) + kOldVersionKept);
  }
  if (auto parent = create_parent(target); !parent) return parent;
  remove_leftover_staging(target);
  auto staged = make_staging_folder(target);
  if (!staged) return fail(staged.error() + kOldVersionKept);
  auto discard = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(*staged, ignored);
  };

  vlog(verbose, fmt::format("复制新版本: {} -> {}", source, target));
  auto run = run_rsync(absolute_text(source) + "/", absolute_text(*staged));
  if (!run || !run->success()) {
    discard();
    const std::string cause = run ? "复制应用程序失败: " + rsync_error_text(*run) : run.error();
    return fail(cause + (target_state.exists ? kOldVersionKept : ""));
  }
  if (auto swapped = swap_into_place(*staged, target, target_state.exists); !swapped) {
    discard();
    return fail("替换应用程序失败: " + swapped.error() + (target_state.exists ? kOldVersionKept : ""));
  }
  if (target_state.exists) {
    vlog(verbose, "删除旧版本: " + target);
    if (auto removed = remove_folder(*staged); !removed) {
      vlog(verbose, "警告: 删除旧版本失败: " + removed.error());
    }
  }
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
    if (auto installed = install_folder(verbose, source, target, target_state, backed_up, backup_failure);
        !installed) {
      return installed;
    }
  } else {
    if (auto parent = create_parent(target); !parent) return parent;
    if (auto copied = copy_file_over(source, target); !copied) {
      return fail(copied.error() + (target_state.exists ? kOldVersionKept : ""));
    }
  }
  vlog(verbose, "应用程序替换完成");

  sleep_seconds(kRestartWaitSeconds);
  if (auto restarted = restart_application(verbose, target, 0)) {
    vlog(verbose, "应用程序已重启");
  } else {
    vlog(verbose, "警告: 重启应用程序失败: " + restarted.error());
    // The new version is in place, but whoever called must learn that it is not running.
    return fail("新版本已就位，但重启应用程序失败: " + restarted.error());
  }
  return {};
}

}  // namespace zembrit::relauncher
