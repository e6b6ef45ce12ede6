#pragma once
// Where the PDFium library file is: ZEMBRIT_PDFIUM_PATH (when UTF-8 and present), else "lib" under the app folder (or the
// executable's folder while no app folder is set). The first lookup of a process writes the
// embedded library there when no loadable file is present.

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace zembrit::pdf {

inline constexpr std::string_view kPdfiumLibraryName = "libpdfium.so";

// Remembers the per-user configuration folder; the library is looked for in its "lib" folder.
void set_app_dir(const std::filesystem::path& app_dir);

// The path of the library file, writing the embedded library there on the first call of the
// process if needed. Errors: "Failed to extract PDFium library to {}", "PDFium library not
// available at {}", "Failed to get executable path: {}", "Failed to get executable directory".
Result<std::filesystem::path> find_pdfium_library();

// Whether the library can be found and loaded and exports FPDF_InitLibrary. Never fails.
bool is_pdfium_available();

}  // namespace zembrit::pdf
