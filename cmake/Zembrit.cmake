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
#
#   zembrit_glob_tests(PREFIX DEPS targets... [RESOURCE_LOCK locks...])
#     One test program `<PREFIX>_tests` from every *_test.cpp of the current folder (see below).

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
# Test programs link with lld where it is installed (setup-deps.sh installs it): a third of the
# GNU linker's time for each of them. The program and its modules keep the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" ZEMBRIT_HAS_LLD)
if(ZEMBRIT_HAS_LLD)
  target_link_options(zembrit_test_flags INTERFACE -fuse-ld=lld)
endif()

# Compiles the target's sources as test code: include paths, flags, the shared precompiled header.
function(_zembrit_test_code target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/core ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARGN} zembrit_test_flags)
  target_precompile_headers(${target} REUSE_FROM zembrit_test_pch)
endfunction()

function(zembrit_test name)
  cmake_parse_arguments(T "" "TIMEOUT;PREFIX" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  _zembrit_test_code(${name} ${T_DEPS})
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
    # Tests that share a lock run one after another: a high cost makes CTest start that chain
    # first, beside the others, instead of leaving it alone at the end of the run.
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}" COST 1000)
  endif()
  # Parameterised cases are named by index: their values can hold bytes that differ from run to run.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_PREFIX "${T_PREFIX}" PROPERTIES ${props})
endfunction()

#   zembrit_glob_tests(PREFIX DEPS targets... [RESOURCE_LOCK locks...])
#     One test program `<PREFIX>_tests` for the whole folder, from every *_test.cpp in it, so that
#     several people can add test files to one module without touching this file. Each file is
#     an object library `<PREFIX>_<file>` (build/tests/<PREFIX>_tests is the program to run):
#     what one file alone needs is given to that target, as for a program of its own, e.g.
#       target_link_libraries(webapp_ipp_print_client_test PRIVATE zembrit_reactor)
#       add_dependencies(webapp_ipp_print_client_test pdfium)
#     One program per folder rather than per file: each test program links the module's static
#     libraries and is listed by CTest at build time, and most of the link time went to programs
#     of a few test cases each. CTest still runs each case in a process of its own, by name.
function(zembrit_glob_tests prefix)
  cmake_parse_arguments(G "" "" "DEPS;RESOURCE_LOCK" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT _tests)
    return()
  endif()
  set(_objects)
  foreach(_test ${_tests})
    get_filename_component(_stem ${_test} NAME_WE)
    add_library(${prefix}_${_stem} OBJECT ${_test})
    _zembrit_test_code(${prefix}_${_stem} ${G_DEPS})
    list(APPEND _objects ${prefix}_${_stem})
  endforeach()
  set(_lock)
  if(G_RESOURCE_LOCK)
    set(_lock RESOURCE_LOCK ${G_RESOURCE_LOCK})
  endif()
  zembrit_test(${prefix}_tests DEPS ${_objects} ${G_DEPS} ${_lock})
endfunction()
