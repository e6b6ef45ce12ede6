/*
 * Looks up Windows paper identifiers in one fixed table, by identifier or by size; both searches
 * walk the table in order and return the first entry that fits.
 */
#include "platform/paper_table.h"

#include <array>
#include <cstdlib>

namespace zembrit::platform {

namespace {

// Sizes are portrait except Ledger, Envelope B6, US Std Fanfold and 15x11; identifiers run 1 to
// 47, then 66 and 70. The 49 must equal the entries: one more fails to compile, and one fewer
// leaves an entry with id 0 and primary false.
constexpr std::array<DmPaper, 49> kPapers{{
    {1, "Letter", 2159, 2794, true},
    {2, "Letter Small", 2159, 2794, false},
    {3, "Tabloid", 2794, 4318, true},
    {4, "Ledger", 4318, 2794, true},
    {5, "Legal", 2159, 3556, true},
    {6, "Statement", 1397, 2159, true},
    {7, "Executive", 1842, 2667, true},
    {8, "A3", 2970, 4200, true},
    {9, "A4", 2100, 2970, true},
    {10, "A4 Small", 2100, 2970, false},
    {11, "A5", 1480, 2100, true},
    {12, "B4 (JIS)", 2570, 3640, true},
    {13, "B5 (JIS)", 1820, 2570, true},
    {14, "Folio", 2159, 3302, true},
    {15, "Quarto", 2150, 2750, true},
    {16, "10x14", 2540, 3556, true},
    {17, "11x17", 2794, 4318, false},
    {18, "Note", 2159, 2794, false},
    {19, "Envelope #9", 984, 2254, true},
    {20, "Envelope #10", 1048, 2413, true},
    {21, "Envelope #11", 1143, 2635, true},
    {22, "Envelope #12", 1207, 2794, true},
    {23, "Envelope #14", 1270, 2921, true},
    {24, "C size sheet", 4318, 5588, true},
    {25, "D size sheet", 5588, 8636, true},
    {26, "E size sheet", 8636, 11176, true},
    {27, "Envelope DL", 1100, 2200, true},
    {28, "Envelope C5", 1620, 2290, true},
    {29, "Envelope C3", 3240, 4580, true},
    {30, "Envelope C4", 2290, 3240, true},
    {31, "Envelope C6", 1140, 1620, true},
    {32, "Envelope C65", 1140, 2290, true},
    {33, "Envelope B4", 2500, 3530, true},
    {34, "Envelope B5", 1760, 2500, true},
    {35, "Envelope B6", 1760, 1250, true},
    {36, "Envelope Italy", 1100, 2300, true},
    {37, "Envelope Monarch", 984, 1905, true},
    {38, "6 3/4 Envelope", 921, 1651, true},
    {39, "US Std Fanfold", 3778, 2794, true},
    {40, "German Std Fanfold", 2159, 3048, true},
    {41, "German Legal Fanfold", 2159, 3302, false},
    {42, "B4 (ISO)", 2500, 3530, false},
    {43, "Japanese Postcard", 1000, 1480, true},
    {44, "9x11", 2286, 2794, true},
    {45, "10x11", 2540, 2794, true},
    {46, "15x11", 3810, 2794, true},
    {47, "Envelope Invite", 2200, 2200, true},
    {66, "A2", 4200, 5940, true},
    {70, "A6", 1050, 1480, true},
}};

}  // namespace

// A linear search; an identifier not in the table, such as 48, gives nullopt.
std::optional<DmPaper> dm_paper_by_id(int16_t id) {
  for (const auto& p : kPapers) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

std::optional<DmPaper> dm_paper_by_size(int width, int height) {
  for (const auto& p : kPapers) {
    // Both sides are compared as given, within 5 tenths inclusive: 2104 x 2966 finds A4 (9), while
    // 2970 x 2100, A4 on its side, finds nothing. An entry with primary false is never returned:
    // 11x17 (17) has Tabloid's size, and Tabloid (3) is the answer.
    if (p.primary && std::abs(p.width - width) <= 5 && std::abs(p.height - height) <= 5) return p;
  }
  return std::nullopt;
}

}  // namespace zembrit::platform
