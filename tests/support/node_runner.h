#pragma once
// Runs a script in the machine's `node` over a list of inputs, for tests that compare our parsers
// with node's. The script sees the inputs as the array `inputs` (exact strings, any bytes) and
// prints one line per input; the lines come back in order.

#include <string>
#include <string_view>
#include <vector>

namespace zembrit::testing {

std::vector<std::string> node_lines(std::string_view script, const std::vector<std::string>& inputs);

}  // namespace zembrit::testing
