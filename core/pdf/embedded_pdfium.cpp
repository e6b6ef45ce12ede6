// The bytes of the built libpdfium.so (path in ZEMBRIT_PDFIUM_ASSET), included by the assembler.
#include "pdf/embedded_pdfium.h"

#ifndef ZEMBRIT_PDFIUM_ASSET
#error "ZEMBRIT_PDFIUM_ASSET must name the library file to embed"
#endif

asm(".pushsection .rodata.zembrit_pdfium, \"a\", @progbits\n"
    ".balign 64\n"
    ".hidden zembrit_pdfium_begin\n"
    ".hidden zembrit_pdfium_end\n"
    "zembrit_pdfium_begin:\n"
    ".incbin \"" ZEMBRIT_PDFIUM_ASSET "\"\n"
    "zembrit_pdfium_end:\n"
    ".popsection\n");

extern "C" const std::uint8_t zembrit_pdfium_begin[];
extern "C" const std::uint8_t zembrit_pdfium_end[];

namespace zembrit::pdf {

std::span<const std::uint8_t> embedded_pdfium_library() {
  return {zembrit_pdfium_begin, static_cast<std::size_t>(zembrit_pdfium_end - zembrit_pdfium_begin)};
}

}  // namespace zembrit::pdf
