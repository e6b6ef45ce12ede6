#pragma once
// The libpdfium.so file built with the program, kept read-only in the binary and written out
// when no loadable library is found.

#include <cstdint>
#include <span>

namespace zembrit::pdf {

std::span<const std::uint8_t> embedded_pdfium_library();

}  // namespace zembrit::pdf
