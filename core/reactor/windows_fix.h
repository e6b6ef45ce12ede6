#pragma once
// Repair of the process's standard streams: a process started without a console (or with closed
// descriptors) gets the null device in place of every standard stream that is not open, so that
// writes to them cannot land in a file opened later on descriptor 0, 1 or 2.

namespace zembrit::windows_fix {

void fix_stdio_handles();

}  // namespace zembrit::windows_fix
