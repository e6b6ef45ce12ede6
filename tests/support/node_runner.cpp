/*
 * Runs a node script over inputs. The inputs are written hex-encoded to a temporary file, and the
 * script is prefixed with code that decodes them into `inputs`. Node's standard output is read
 * through a pipe and split into lines.
 */
#include "tests/support/node_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace zembrit::testing {

namespace {

// Two lowercase digits per byte, so a newline becomes "0a" and no input can break the one-per-line
// file.
std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

std::vector<std::string> node_lines(std::string_view script, const std::vector<std::string>& inputs) {
  TempDir dir;
  // Inputs travel hex-encoded, one per line, so any byte survives.
  std::string list;
  for (const auto& in : inputs) list += hex(in) + "\n";
  write_file(dir / "inputs.txt", list);
  // Every input line ends in a newline, so the split leaves one empty piece at the end, which
  // slice(0, -1) drops.
  write_file(dir / "check.js",
             "const inputs = require('fs').readFileSync(process.argv[2], 'utf8').split('\\n').slice(0, -1)\n"
             "  .map((h) => Buffer.from(h, 'hex').toString('utf8'));\n" +
                 std::string(script));
  const std::string cmd = "node '" + (dir / "check.js").string() + "' '" + (dir / "inputs.txt").string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  // A failed popen or a nonzero exit is recorded as a test failure, and the lines read so far are
  // still returned.
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (pipe != nullptr && fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  if (pipe != nullptr) {
    EXPECT_EQ(pclose(pipe), 0) << "node failed";
  }
  std::vector<std::string> result;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

}  // namespace zembrit::testing
