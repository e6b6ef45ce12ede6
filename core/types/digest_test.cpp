/*
 * Tests the digest functions against known values, round trips and a plain reference decoder. The
 * forgiving and alphabet-only decoders run over generated texts long enough to reach their
 * 32-character block path, with stray characters placed around block edges. Their results, and the
 * forgiving decoder's error messages, must match reference_decode.
 */
#include "types/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // The message carries the system's text for the missing file.
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);
}

// Each case goes both ways in both alphabets; the last has '+' and '/' in every position of its
// encoding, so the URL mapping is covered.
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
  // 64 bytes make 22 started groups, which is 88 characters; the URL form drops the two '=' and
  // leaves 86.
  EXPECT_EQ(base64url(sha512("x")).size(), 86u);
}

// Each text departs from canonical form in one way: missing or short padding, non-zero trailing
// bits, padding after a full group, white space, the URL alphabet, or a third '='.
TEST(Digest, StrictDecodersRejectNonCanonicalText) {
  // Adjacent literals join, so the last case is "Zg==x", a character after the padding.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9v=", "Zm 9v", "Zm9v\n", "-_-_", "Z===", "Zg=="
                          "x"}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
  // Padding and '+' or '/' are refused; "Zh" and "Zm9" have non-zero trailing bits (the latter
  // re-encodes as "Zm8"); "Z" cannot make a byte.
  for (const char* bad : {"Zg==", "Zh", "+/+/", "Z", "Zm9", "Zm9 v"}) {
    EXPECT_FALSE(decode_base64url(bad)) << bad;
  }
  EXPECT_EQ(decode_base64url("Zm8").value(), "fo");
}

// Padding is optional, but when present it must complete a group; white space is skipped anywhere,
// even between '='. A group after padding, a third '=', URL characters and non-ASCII bytes fail.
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
  // White space of each kind is refused here though the forgiving decoder skips it; NUL, '-', '_'
  // and non-ASCII fail in both.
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
    if (bytes) {
      EXPECT_EQ(decode_base64_forgiving(text).value_or("?"), *bytes) << text;
    }
  }
}

TEST(Digest, ForgivingDecoderReadsWhatTheStrictEncoderWrites) {
  std::string bytes;
  // Lengths 0 to 299 cover every remainder mod 3 and texts of many 32-character blocks.
  for (int n = 0; n < 300; ++n) {
    const std::string encoded = base64(bytes);
    auto got = decode_base64_forgiving(encoded);
    ASSERT_TRUE(got) << encoded;
    ASSERT_EQ(*got, bytes) << encoded;
    bytes += static_cast<char>((n * 151 + 7) & 0xFF);
  }
}

// The forgiving decode written plainly from its definition: white space dropped (refused when
// `alphabet_only`), one or two "=" only at the end and completing a group of four, any other
// character refused; a group of one character left over is a length error.
Result<std::string> reference_decode(std::string_view text, bool alphabet_only) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string values;
  std::size_t pad = 0;
  for (char c : text) {
    const auto at = alphabet.find(c);
    if (c != '\0' && at != std::string_view::npos) {
      if (pad > 0) return fail("Invalid base64 data");
      values += static_cast<char>(at);
    } else if (c == '=') {
      ++pad;
    } else if (alphabet_only || std::string_view(" \t\n\f\r").find(c) == std::string_view::npos) {
      return fail("Invalid base64 data");
    }
  }
  // Padding is checked before the leftover-length rule, as in decode_forgiving, so "Z=" gives the
  // data message and "Z" the length message.
  if (pad > 0 && (pad > 2 || (values.size() + pad) % 4 != 0)) return fail("Invalid base64 data");
  if (values.size() % 4 == 1) return fail("Invalid base64 length");
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  // Bits collect six at a time and a byte is emitted whenever eight are held; fewer than eight
  // remain at the end, and they are dropped.
  for (char v : values) {
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>(bits >> held);
    }
  }
  return out;
}

// Both decoders against the plain one, over texts long enough for the 32-character blocks:
// every length to 200 with and without padding, and a stray character (of every kind) at every
// position of the first blocks and in the last ones.
TEST(Digest, DecodersAgreeWithThePlainDefinitionAtEveryLengthAndStrayPosition) {
  std::vector<std::string> texts;
  std::string bytes;
  // Every encoded length up to 200 characters, with and without padding; for unpadded text find
  // gives npos, and substr keeps it whole.
  for (int n = 0; n <= 150; ++n) {
    const std::string encoded = base64(bytes);
    texts.push_back(encoded);
    texts.push_back(encoded.substr(0, encoded.find('=')));
    bytes += static_cast<char>((n * 151 + 7) & 0xFF);
  }
  // Runs of 'Q' of every length below 200, including those of remainder 1 that must give the
  // length message.
  for (int n = 0; n < 200; ++n) texts.push_back(std::string(static_cast<std::size_t>(n), 'Q'));
  const std::string long_text = base64(std::string(300, '\xfb')) + base64(bytes);  // "+", "/", digits, both cases
  const std::string strays[] = {"*", "-", "_", " ", "\n", "\t", "\r", "\f", "\v", "=", "==", "\x80", "\xff",
                                std::string(1, '\0'), "@", "[", "`", "{", "~", ":", ".", ",", "%", "\x7f", "Z="};
  for (const std::string& stray : strays) {
    // Positions 0 to 130 cover the first four 32-character blocks and their edges; positions from
    // the end reach the last blocks and the scalar tail.
    for (std::size_t at = 0; at <= 130; ++at) texts.push_back(std::string(long_text).insert(at, stray));
    for (std::size_t back = 0; back <= 70; ++back)
      texts.push_back(std::string(long_text).insert(long_text.size() - back, stray));
    // Replaces the first character of the third block, keeping the length unchanged.
    texts.push_back(std::string(long_text).replace(64, 1, stray));
  }
  for (const std::string& text : texts) {
    const auto expected = reference_decode(text, false);
    const auto got = decode_base64_forgiving(text);
    // On failure the forgiving decoder must also give the same message, length or data.
    ASSERT_EQ(got.has_value(), expected.has_value()) << text;
    if (expected) {
      ASSERT_EQ(*got, *expected) << text;
    }
    else ASSERT_EQ(got.error().message, expected.error().message) << text;
    const auto alphabet_expected = reference_decode(text, true);
    const auto alphabet_got = decode_base64_alphabet(text);
    ASSERT_EQ(alphabet_got.has_value(), alphabet_expected.has_value()) << text;
    if (alphabet_expected) {
      ASSERT_EQ(*alphabet_got, *alphabet_expected) << text;
    }
  }
}

}  // namespace
}  // namespace zembrit::digest
