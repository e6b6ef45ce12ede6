#pragma once
// Putting a new copy of a folder application in place without ever leaving half of one: the
// new copy is made in a hidden sibling folder and only a complete copy is swapped in by rename,
// so after any failure (or a kill) the target is either the whole old folder or the whole new one.

#include <string>

#include "result.h"

namespace zembrit::relauncher {

// Texts that end a failure, saying what the target holds now.
inline constexpr const char* kOldVersionKept = "；目标仍为完整的旧版本";
inline constexpr const char* kNewVersionInPlace = "；目标已是完整的新版本";

// "<parent>/.<name>.zembrit-new-XXXXXX": a fresh, empty staging folder beside `target`.
Result<std::string> make_staging_folder(const std::string& target);

// Removes staging folders that an earlier replace of `target` left behind when it was stopped
// (each holds either an unfinished new copy or the old copy that was swapped out).
void remove_leftover_staging(const std::string& target);

// Swaps the complete folder `staged` into `target`. An existing target ends up at `staged`
// (atomically where the file system can exchange two names, else by two renames that are
// undone when the second fails). On failure the target is unchanged.
Result<> swap_into_place(const std::string& staged, const std::string& target, bool target_exists);

}  // namespace zembrit::relauncher
