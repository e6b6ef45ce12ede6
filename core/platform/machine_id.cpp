/*
 * Reads a machine ID from a file, trimming trailing newlines, carriage returns and spaces, and
 * falls back from kMachineIdFile to kDbusMachineIdFile.
 */
#include "platform/machine_id.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zembrit::platform {

Result<std::string> read_machine_id(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return failf("Failed to read {}: {}", file.string(), std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  std::string id = text.str();
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return failf("Failed to read {}: the file is empty", file.string());
  return id;
}

Result<std::string> machine_id() {
  auto id = read_machine_id(kMachineIdFile);
  if (id) return id;
  if (auto dbus = read_machine_id(kDbusMachineIdFile)) return dbus;
  // When both files fail, the first file's error is returned, not the fallback's.
  return id;
}

}  // namespace zembrit::platform
