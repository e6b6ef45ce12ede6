#pragma once
// Numbers in log lines: the shortest digits that read back as the same value, always written
// out in full, never in exponent form (1e20 is "100000000000000000000", 1e-7 is "0.0000001",
// 300 is "300"); not-a-number is "NaN" and infinity "inf".

#include <string>

namespace zembrit::pdf {

std::string plain_number(float value);
std::string plain_number(double value);

}  // namespace zembrit::pdf
