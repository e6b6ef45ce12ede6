#include "reactor/example_script.h"

#include <cstddef>

// The example's bytes, linked in from assets/index.ts.example (a file of its own: see
// CMakeLists.txt).
__asm__(".section .rodata\n"
        ".balign 16\n"
        "zembrit_example_script_begin:\n"
        ".incbin \"" ZEMBRIT_EXAMPLE_SCRIPT "\"\n"
        "zembrit_example_script_end:\n"
        ".previous\n");
extern "C" const char zembrit_example_script_begin[];
extern "C" const char zembrit_example_script_end[];

namespace zembrit::reactor {

std::string_view example_script() {
  return {zembrit_example_script_begin,
          static_cast<std::size_t>(zembrit_example_script_end - zembrit_example_script_begin)};
}

}  // namespace zembrit::reactor
