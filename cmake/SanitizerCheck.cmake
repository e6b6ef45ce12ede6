# A check, in every build without ZEMBRIT_SANITIZE, that the sanitizer build still compiles where
# it is known to be fragile: the files whose column lists and record forms are worked out from
# the records' descriptions at compile time. UBSan's checks can make such constant expressions
# invalid for g++ (string_view::find's null checks did), which only a compile with -fsanitize
# shows. The objects are linked nowhere; ccache keeps them, so the check costs a few seconds
# once per change of these files.
if(NOT ZEMBRIT_SANITIZE)
  add_library(zembrit_sanitize_check OBJECT
              ${CMAKE_SOURCE_DIR}/core/types/json_write.cpp
              ${CMAKE_SOURCE_DIR}/core/types/record_reader.cpp
              ${CMAKE_SOURCE_DIR}/core/types/debug.cpp
              ${CMAKE_SOURCE_DIR}/core/database/schema.cpp
              ${CMAKE_SOURCE_DIR}/core/database/rows.cpp
              ${CMAKE_SOURCE_DIR}/core/database/database.cpp)
  # Unoptimised: only the front end's constant evaluation is being checked.
  target_compile_options(zembrit_sanitize_check PRIVATE ${ZEMBRIT_WARNINGS} -O0
                         -fsanitize=address,undefined -fno-sanitize=vptr)
  target_link_libraries(zembrit_sanitize_check PRIVATE zembrit_database zembrit_types)
endif()
