#include "types/digest.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace zembrit::digest {
namespace {

TEST(Digest, Sha512OfTextAndFileAgree) {
  // SHA-512("abc") from FIPS 180-2.
  const std::string abc_hex =
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
      "feebbd454d4423643ce80e2a9ac94fa54ca49f";
  EXPECT_EQ(hex(sha512("abc")), abc_hex);
  testing::TempDir dir;
  std::string big(5000, 'x');  // several 1024-byte chunks and a partial one
  testing::write_file(dir / "big.bin", big);
  EXPECT_EQ(sha512_file(dir / "big.bin").value(), sha512(big));
  testing::write_file(dir / "abc", "abc");
  EXPECT_EQ(hex(sha512_file(dir / "abc").value()), abc_hex);
  auto missing = sha512_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);
}

TEST(Digest, Base64Alphabets) {
  struct Case {
    std::string bytes, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64(c.bytes), c.standard);
    EXPECT_EQ(base64url(c.bytes), c.url);
    EXPECT_EQ(decode_base64(c.standard).value(), c.bytes);
    EXPECT_EQ(decode_base64url(c.url).value(), c.bytes);
  }
  EXPECT_EQ(base64url(sha512("x")).size(), 86u);
}

TEST(Digest, StrictDecodersRejectNonCanonicalText) {
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9v=", "Zm 9v", "Zm9v\n", "-_-_", "Z===", "Zg=="
                          "x"}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
  for (const char* bad : {"Zg==", "Zh", "+/+/", "Z", "Zm9", "Zm9 v"}) {
    EXPECT_FALSE(decode_base64url(bad)) << bad;
  }
  EXPECT_EQ(decode_base64url("Zm8").value(), "fo");
}

TEST(Digest, ForgivingDecoder) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"Zm9v", "foo"}, {" Zm 9v\n", "foo"}, {"Zg", "f"}, {"Zg==", "f"}, {"Zh==", "f"},
      {"Zg=", std::nullopt}, {"Z", std::nullopt}, {"Zg===", std::nullopt}, {"Z-_=", std::nullopt},
      {"", ""}, {"Zg = =", "f"}, {"Zm8=", "fo"}, {"Zm8 =\f", "fo"}, {"Zg==Zg==", std::nullopt},
      {"Zm9=v", std::nullopt}, {"Zm9v=", std::nullopt}, {"Zm9v====", std::nullopt}, {"Zm9\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_base64_forgiving(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

// The alphabet-only decoder agrees with the forgiving one, and takes nothing but the alphabet
// and final padding.
TEST(Digest, AlphabetDecoderIsTheForgivingOneWithoutStrayCharacters) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""}, {"Zg==", "f"}, {"Zg=", std::nullopt}, {"Zg", "f"}, {"Zm8=", "fo"}, {"Zm8", "fo"},
      {"Zm9v", "foo"}, {"AAEC/f7/", std::string("\x00\x01\x02\xfd\xfe\xff", 6)}, {"Zh==", "f"},
      {"Z", std::nullopt}, {"Zm9v=", std::nullopt}, {"Zg===", std::nullopt}, {"Z=g=", std::nullopt},
      {"=", std::nullopt}, {"Zm 9v", std::nullopt}, {"Zm9v\n", std::nullopt}, {"\tZm9v", std::nullopt},
      {"Zm9v\f", std::nullopt}, {"Zm9v\r", std::nullopt}, {"Zm-9", std::nullopt}, {"Zm_9", std::nullopt},
      {"Zm9\x80", std::nullopt}, {std::string("Zm\0v", 4), std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(decode_base64_alphabet(text), bytes) << text;
    if (bytes) EXPECT_EQ(decode_base64_forgiving(text).value_or("?"), *bytes) << text;
  }
}

TEST(Digest, ForgivingDecoderReadsWhatTheStrictEncoderWrites) {
  std::string bytes;
  for (int n = 0; n < 300; ++n) {
    const std::string encoded = base64(bytes);
    auto got = decode_base64_forgiving(encoded);
    ASSERT_TRUE(got) << encoded;
    ASSERT_EQ(*got, bytes) << encoded;
    bytes += static_cast<char>((n * 151 + 7) & 0xFF);
  }
}

}  // namespace
}  // namespace zembrit::digest
