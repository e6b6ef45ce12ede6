/*
 * Tests DynamicLibrary against the system math library: a symbol called through function(),
 * ownership moving with the object, close() making later lookups fail, and the error texts and
 * codes for a missing file, a missing symbol and an empty path.
 */
#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

namespace zembrit::platform {
namespace {

TEST(DynamicLibrary, LoadsAndCallsAFunction) {
  auto lib = DynamicLibrary::open("libm.so.6");
  ASSERT_TRUE(lib) << lib.error().message;
  auto cosine = lib->function<double(double)>("cos");
  ASSERT_TRUE(cosine) << cosine.error().message;
  EXPECT_DOUBLE_EQ((*cosine)(0.0), 1.0);

  // The move leaves the source with a null handle, so only `moved` closes libm and the source's
  // destructor does nothing.
  DynamicLibrary moved = std::move(*lib);
  EXPECT_FALSE(lib->is_open());
  EXPECT_TRUE(moved.is_open());
  EXPECT_TRUE(moved.symbol("sin"));
  moved.close();
  EXPECT_FALSE(moved.is_open());
  EXPECT_FALSE(moved.symbol("sin"));
}

TEST(DynamicLibrary, ErrorsAreReadable) {
  auto missing = DynamicLibrary::open("/nonexistent/libpdfium.so");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "/nonexistent/libpdfium.so: cannot open shared object file: No such file or directory");
  EXPECT_EQ(missing.error().code, kErrorModNotFound);

  auto lib = DynamicLibrary::open("libm.so.6");
  ASSERT_TRUE(lib);
  auto symbol = lib->symbol("FPDF_InitLibrary");
  ASSERT_FALSE(symbol);
  EXPECT_NE(symbol.error().message.find("undefined symbol: FPDF_InitLibrary"), std::string::npos)
      << symbol.error().message;
  EXPECT_EQ(symbol.error().code, kErrorProcNotFound);

  EXPECT_FALSE(DynamicLibrary::open(""));
}

}  // namespace
}  // namespace zembrit::platform
