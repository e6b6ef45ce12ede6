# Helpers shared by every module.
#
#   zembrit_module(NAME [SOURCES files...] [DEPS targets...])
#     A static library `zembrit_<NAME>` from core/<NAME>/*.cpp (tests excluded) unless SOURCES
#     are given. Include paths are rooted at core/. The module is also linked into zembrit_core.
#
#   zembrit_test(NAME SOURCES files... [DEPS targets...] [LABELS labels...] [RESOURCE_LOCK locks...]
#                [PREFIX text])
#     A GoogleTest program registered with CTest, one CTest case per test (named PREFIX + the
#     test's name, so one source can be registered twice).

set(ZEMBRIT_WARNINGS -Wall -Wextra)
# g++ 12 reports the frames of Asio's coroutines, which the frame type's own operator new and
# delete allocate and free, as a mismatched pair once they are inlined: a false report.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ZEMBRIT_WARNINGS -Wno-mismatched-new-delete)
endif()
# CI turns this on so that a new warning fails the build.
option(ZEMBRIT_WERROR "Treat compiler warnings in the project's own code as errors" OFF)
if(ZEMBRIT_WERROR)
  list(APPEND ZEMBRIT_WARNINGS -Werror)
endif()

function(zembrit_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER M_SOURCES EXCLUDE REGEX "_test\\.cpp$|_fuzz\\.cpp$")
  endif()
  if(NOT M_SOURCES)
    # Headers only so far.
    add_library(zembrit_${name} INTERFACE)
    target_include_directories(zembrit_${name} INTERFACE ${CMAKE_SOURCE_DIR}/core)
    target_link_libraries(zembrit_${name} INTERFACE ${M_DEPS})
    set_property(GLOBAL APPEND PROPERTY ZEMBRIT_MODULES zembrit_${name})
    return()
  endif()
  add_library(zembrit_${name} STATIC ${M_SOURCES})
  target_include_directories(zembrit_${name} PUBLIC ${CMAKE_SOURCE_DIR}/core)
  target_compile_options(zembrit_${name} PRIVATE ${ZEMBRIT_WARNINGS})
  target_link_libraries(zembrit_${name} PUBLIC ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZEMBRIT_MODULES zembrit_${name})
endfunction()

# What every test program compiles and links with. Test code itself needs little optimisation: -Og
# compiles it much faster than -O2. -fPIC for all (Qt's tests need it): the shared precompiled
# header (zembrit_test_pch, from tests/support/precompiled.h) is only used by translation units
# compiled with the flags and definitions it was built with.
add_library(zembrit_test_flags INTERFACE)
target_compile_options(zembrit_test_flags INTERFACE ${ZEMBRIT_WARNINGS} -Og -fPIC)
target_link_libraries(zembrit_test_flags INTERFACE GTest::gmock GTest::gtest_main fmt::fmt dep::boost)

function(zembrit_test name)
  cmake_parse_arguments(T "" "TIMEOUT;PREFIX" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/core ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS} zembrit_test_flags)
  target_precompile_headers(${name} REUSE_FROM zembrit_test_pch)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # One variable only: a list value would be split into separate properties on its way through
  # gtest_discover_tests, losing the ones after it (RESOURCE_LOCK among them). The source tree
  # is compiled into the test support library instead.
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "ZEMBRIT_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  # Parameterised cases are named by index: their values can hold bytes that differ from run to run.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_PREFIX "${T_PREFIX}" PROPERTIES ${props})
endfunction()

#   zembrit_glob_tests(PREFIX DEPS targets... [RESOURCE_LOCK locks...])
#     One test program `<PREFIX>_<file>` per *_test.cpp in the current folder, so that several
#     people can add test files to one module without touching this file.
function(zembrit_glob_tests prefix)
  cmake_parse_arguments(G "" "" "DEPS;RESOURCE_LOCK" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(_test ${_tests})
    get_filename_component(_stem ${_test} NAME_WE)
    if(G_RESOURCE_LOCK)
      zembrit_test(${prefix}_${_stem} SOURCES ${_test} DEPS ${G_DEPS} RESOURCE_LOCK ${G_RESOURCE_LOCK})
    else()
      zembrit_test(${prefix}_${_stem} SOURCES ${_test} DEPS ${G_DEPS})
    endif()
  endforeach()
endfunction()
