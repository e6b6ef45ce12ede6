# Every third-party dependency as an imported target `dep::<name>`. setup-deps.sh installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
find_package(CURL REQUIRED)

add_library(dep::boost INTERFACE IMPORTED)
target_link_libraries(dep::boost INTERFACE Boost::headers Threads::Threads)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
add_library(dep::sqlite3 ALIAS PkgConfig::SQLITE3)

pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
add_library(dep::tomlplusplus ALIAS PkgConfig::TOMLPP)

# Debian's libcups2-dev ships no .pc file.
find_library(CUPS_LIBRARY cups REQUIRED)
add_library(dep::cups INTERFACE IMPORTED)
target_link_libraries(dep::cups INTERFACE ${CUPS_LIBRARY})

pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
add_library(dep::vips ALIAS PkgConfig::VIPS)
# The program opens libvips when it first handles a picture (pdf/vips_library.cpp): it compiles
# with the headers and needs the library's file name.
add_library(dep::vips_headers INTERFACE IMPORTED)
target_include_directories(dep::vips_headers INTERFACE ${VIPS_INCLUDE_DIRS})
target_compile_options(dep::vips_headers INTERFACE ${VIPS_CFLAGS_OTHER})
target_link_libraries(dep::vips_headers INTERFACE ${CMAKE_DL_LIBS})
find_library(VIPS_C_LIBRARY vips REQUIRED)
execute_process(COMMAND objdump -p ${VIPS_C_LIBRARY} OUTPUT_VARIABLE _vips_headers_dump ERROR_QUIET)
if(_vips_headers_dump MATCHES "SONAME +([^\n ]+)")
  set(VIPS_SONAME ${CMAKE_MATCH_1})
else()
  message(FATAL_ERROR "no SONAME found in ${VIPS_C_LIBRARY}")
endif()

pkg_check_modules(QPDF REQUIRED IMPORTED_TARGET libqpdf)
add_library(dep::qpdf ALIAS PkgConfig::QPDF)

pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
add_library(dep::icu ALIAS PkgConfig::ICU)

pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
add_library(dep::avahi ALIAS PkgConfig::AVAHI)

find_library(MAGIC_LIBRARY magic REQUIRED)
add_library(dep::magic INTERFACE IMPORTED)
target_link_libraries(dep::magic INTERFACE ${MAGIC_LIBRARY})

add_library(dep::cli11 INTERFACE IMPORTED)   # header only

# MuPDF is linked statically into our libpdfium.so only.
find_library(MUPDF_LIBRARY NAMES libmupdf.a mupdf REQUIRED)
find_library(MUPDF_THIRD_LIBRARY NAMES libmupdf-third.a mupdf-third)
add_library(dep::mupdf INTERFACE IMPORTED)
pkg_check_modules(MUPDF_DEPS REQUIRED IMPORTED_TARGET harfbuzz freetype2 libjpeg zlib libopenjp2 gumbo jbig2dec)
set(_mupdf_libs ${MUPDF_LIBRARY})
if(MUPDF_THIRD_LIBRARY)
  list(APPEND _mupdf_libs ${MUPDF_THIRD_LIBRARY})
endif()
find_library(MUJS_LIBRARY mujs)
if(MUJS_LIBRARY)
  list(APPEND _mupdf_libs ${MUJS_LIBRARY})
endif()
target_link_libraries(dep::mupdf INTERFACE ${_mupdf_libs} PkgConfig::MUPDF_DEPS m)

# Node.js 18 as a library (libnode108 + libnode-dev): unpacked into /opt/libnode by setup-deps.sh
# where the machine's own Node conflicts with it, else installed into the system.
if(EXISTS /opt/libnode/usr/include/node)
  set(_libnode_default /opt/libnode/usr)
else()
  set(_libnode_default /usr)
endif()
set(LIBNODE_ROOT ${_libnode_default} CACHE PATH "Root of the libnode packages (lib/ and include/node)")
find_library(LIBNODE_LIBRARY NAMES node libnode.so.108 PATHS ${LIBNODE_ROOT}/lib/x86_64-linux-gnu NO_DEFAULT_PATH)
find_library(LIBUV_LIBRARY uv REQUIRED)
if(LIBNODE_LIBRARY AND EXISTS ${LIBNODE_ROOT}/include/node/node.h)
  add_library(dep::node INTERFACE IMPORTED)
  # First on the include path: another Node's headers in /usr/include/node do not match.
  target_include_directories(dep::node SYSTEM BEFORE INTERFACE ${LIBNODE_ROOT}/include/node)
  target_link_libraries(dep::node INTERFACE ${LIBNODE_LIBRARY} ${LIBUV_LIBRARY})
  if(NOT LIBNODE_ROOT STREQUAL "/usr")
    target_link_options(dep::node INTERFACE "-Wl,-rpath,${LIBNODE_ROOT}/lib/x86_64-linux-gnu")
  endif()
else()
  message(FATAL_ERROR "libnode not found under ${LIBNODE_ROOT}: run scripts/setup-deps.sh")
endif()

find_package(Qt6 COMPONENTS Widgets Svg Test)
# QtTest gives every file that uses it the absolute paths of its folders (for QFINDTESTDATA, which
# no test here uses): a clone of the tree at another path would then compile those files anew
# instead of taking them from the compiler cache.
if(TARGET Qt6::Test)
  get_target_property(_qt_test_definitions Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
  list(FILTER _qt_test_definitions EXCLUDE REGEX "^QT_TESTCASE_(BUILD|SOURCE)DIR=")
  set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${_qt_test_definitions}")
endif()
find_package(benchmark)
