#pragma once
// Compact JSON text of the API's printer and preset lists, written straight into a string from the
// records' descriptions: the same text as the records' JSON forms dumped compactly (keys in the
// records' order, absent optionals as null, texts that are not valid UTF-8 written with U+FFFD),
// without building a JSON tree for every request.

#include <string>
#include <string_view>
#include <vector>

#include "types/print_preset.h"
#include "types/printer.h"

namespace zembrit::webapp::json_text {

// A JSON string literal of `text`.
void append_string(std::string& out, std::string_view text);

void append_printers(std::string& out, const std::vector<Printer>& printers);
void append_presets(std::string& out, const std::vector<PrintPreset>& presets);

}  // namespace zembrit::webapp::json_text
