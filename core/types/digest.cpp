/*
 * Computes SHA-512 of memory or files and turns bytes into hex and base64 using OpenSSL's block
 * functions. The strict decoders remove padding or map the URL alphabet, decode through
 * decode_unpadded, then re-encode the result and compare it with the input, so only canonical text
 * passes. Both forgiving decoders share decode_forgiving. It writes straight into the output
 * string, taking 32 characters at once with AVX2 or four at a time, and falls back to one
 * character at a time at white space, padding or stray bytes.
 */
#include "types/digest.h"

#include <openssl/evp.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "base/byte_scan.h"

namespace zembrit::digest {
namespace {

// '=' is not in this set, so callers strip padding before checking.
bool is_std_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Decodes unpadded standard-alphabet text whose characters are already checked.
Result<std::string> decode_unpadded(std::string text) {
  // A lone character in a final group holds only 6 bits, less than a byte, so no padding can
  // complete it.
  if (text.size() % 4 == 1) return fail("Invalid base64 length");
  // Restores whole groups of four for EVP_DecodeBlock: "Zg" gets pad 2 and becomes "Zg==".
  std::size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return fail("Invalid base64 data");
  // EVP_DecodeBlock counts three bytes for every group, padded ones included, so one byte per
  // added '=' is cut: "Zg==" gives n = 3 and leaves 1 byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

Sha512 sha512(std::string_view bytes) {
  Sha512 out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha512(), nullptr);
  return out;
}

Result<Sha512> sha512_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The strerror text of errno goes into the message; for a missing file the test expects "No such
  // file or directory".
  if (!in) return failf("Failed to open file `{}': {}", path.string(), std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr);
  char chunk[1024];
  // The last read is usually short. It sets eof and fail, but gcount still holds what was read, so
  // those bytes are hashed before the loop ends. 5000 bytes give four full chunks and one of 904.
  while (in) {
    in.read(chunk, sizeof chunk);
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), chunk, static_cast<std::size_t>(in.gcount()));
  }
  // Reaching end of file sets only eof and fail, so bad alone marks a read error.
  if (in.bad()) return failf("Failed to read file `{}'", path.string());
  Sha512 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 1 byte gives (1 + 2) / 3 * 4 = 4,
  // "Zg==" for "f".
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// "f" becomes "Zg==" and then "Zg".
std::string base64url(std::string_view bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid base64 length");
  std::string body(text);
  std::size_t pad = 0;
  // At most two '=' are stripped. A third stays in body and fails the alphabet check, as with
  // "Z===".
  while (pad < 2 && !body.empty() && body.back() == '=') {
    body.pop_back();
    ++pad;
  }
  if (!std::all_of(body.begin(), body.end(), is_std_char)) return fail("Invalid base64 data");
  auto out = decode_unpadded(body);
  if (!out) return out;
  // Re-encoding refuses what the decode let through. "Zh==" decodes to "f", whose encoding is
  // "Zg==", so non-zero trailing bits fail here.
  if (base64(*out) != text) return fail("Invalid base64 data");
  return out;
}

Result<std::string> decode_base64url(std::string_view text) {
  std::string body(text);
  // Each character is tested before it is mapped, so an input '+' or '/' is refused while '-' and
  // '_' become them.
  for (char& c : body) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/') return fail("Invalid base64 data");
  }
  if (!std::all_of(body.begin(), body.end(), is_std_char)) return fail("Invalid base64 data");
  auto out = decode_unpadded(body);
  if (!out) return out;
  // "Zh" decodes to "f", which re-encodes as "Zg", so it is refused here.
  if (base64url(*out) != text) return fail("Invalid base64 data");
  return out;
}

namespace {

enum class Decoded { Ok, BadData, BadLength };


#if defined(__x86_64__)

// Set once during static initialisation; the 32-character block path in decode_forgiving runs only
// when it is true.
const bool kAvx2 = byte_scan::find_is_vectorised();

// Every byte outside the standard alphabet, by the classes of its nibbles.
constexpr auto kNotAlphabet = byte_scan::ByteSet::of([](unsigned char c) {
  return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/');
});

// Decodes 32 characters at a time while they are all of the standard alphabet, 24 bytes each
// to `out`; returns how many characters it took (a multiple of 32). It stops before the first
// block holding anything else, which the caller reads on its own.
__attribute__((target("avx2"))) std::size_t decode_alphabet_blocks(const char* in, std::size_t size, char* out) {
  // A character's low and high nibbles each pick a byte from these tables, and the block is
  // refused if any pair of picked bytes shares a set bit. Each table is copied into both 128-bit
  // halves because shuffle_epi8 looks up only within its own half.
  const __m256i bad_low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNotAlphabet.low.data())));
  const __m256i bad_high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNotAlphabet.high.data())));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  // What to add to a character for its value, by its high nibble (one less for "/"): "/" +16,
  // "+" +19, digits +4, upper case -65, lower case -71.
  const __m256i shift = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  // Four 6-bit values a|b|c|d of each 32-bit lane into 24 bits, then the three bytes of each
  // lane in order, then the 24 bytes of the two halves side by side.
  const __m256i pairs = _mm256_set1_epi32(0x01400140);
  const __m256i quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i halves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t done = 0;
  for (; done + 32 <= size; done += 32, out += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    // AVX2 has no 8-bit shift, so the 16-bit shift carries bits across byte edges, and the mask
    // keeps each byte's own high nibble.
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(text, 4), nibble);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(bad_low, _mm256_and_si256(text, nibble)),
                                         _mm256_shuffle_epi8(bad_high, high));
    // A block with a stray character is left to the caller before anything of it is written, so
    // the scalar path reads it from its first character.
    if (!_mm256_testz_si256(bad, bad)) break;
    // '+' and '/' share a high nibble; the compare gives -1 for '/', moving it to its own entry of
    // `shift`.
    const __m256i index = _mm256_add_epi8(high, _mm256_cmpeq_epi8(text, slash));
    const __m256i values = _mm256_add_epi8(text, _mm256_shuffle_epi8(shift, index));
    const __m256i packed = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairs), quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, order), halves);
    // Only 24 of the 32 result bytes are stored, 16 then 8, so nothing is written past the block's
    // output.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return done;
}

#endif

// The forgiving-base64 decode into `out`, in one pass: white space skipped (with
// `alphabet_only`, refused like any other stray character), every four characters decoded
// straight into the output. "=" may only end the text: one or two of them, completing a group
// of four.
Decoded decode_forgiving(std::string_view text, bool alphabet_only, std::string& out) {
  // Alphabet characters map to 0..63, any other byte to -1, the five white-space characters to -2
  // and '=' to -3. Every mark is negative, which the four-at-a-time test relies on.
  static constexpr auto kTable = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 26; ++i) {
      t['A' + i] = static_cast<std::int8_t>(i);
      t['a' + i] = static_cast<std::int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) t[c] = -2;
    t['='] = -3;
    return t;
  }();
  Decoded result = Decoded::Ok;
  // Each four characters give three bytes, and up to three leftover characters give at most two
  // more, so size / 4 * 3 + 3 is enough room. The lambda returns the length written, which is 0 on
  // any failure.
  out.resize_and_overwrite(text.size() / 4 * 3 + 3, [&](char* const begin, std::size_t) -> std::size_t {
    char* o = begin;
    // Cleared after each full group, so it is zero whenever count % 4 is 0 and the fast paths can
    // leave it alone.
    std::uint32_t group = 0;
    std::size_t count = 0;  // alphabet characters read
    std::size_t pad = 0;
    const auto value = [&](std::size_t i) { return kTable[static_cast<unsigned char>(text[i])]; };
    for (std::size_t i = 0; i < text.size(); ++i) {
#if defined(__x86_64__)
      // Blocks of 32 alphabet characters at a group's start, the common case, at once.
      if (kAvx2 && count % 4 == 0 && pad == 0 && i + 32 <= text.size()) {
        // Runs only at a group's start and before any '=', because an alphabet character after '='
        // is an error for the scalar path to report. It takes 0 characters if the first block
        // already holds a stray.
        const std::size_t taken = decode_alphabet_blocks(text.data() + i, text.size() - i, o);
        o += taken / 4 * 3;
        count += taken;
        i += taken;
      }
#endif
      // Four alphabet characters at a group's start, as one.
      while (count % 4 == 0 && pad == 0 && i + 4 <= text.size()) {
        const std::int8_t a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
        // The OR is negative if any of the four is a mark or an invalid byte; that group is then
        // read one character at a time.
        if ((a | b | c | d) < 0) break;
        const std::uint32_t four = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
        o[0] = static_cast<char>(four >> 16);
        o[1] = static_cast<char>(four >> 8);
        o[2] = static_cast<char>(four);
        o += 3;
        count += 4;
        i += 4;
      }
      // Either fast path may reach the end of the text, and value(i) would then read past it.
      if (i == text.size()) break;
      const std::int8_t v = value(i);
      if (v >= 0) {
        // An alphabet character after '=' means the '=' was not final, as in "Zm9=v". The comma
        // expression records the failure and returns length 0.
        if (pad > 0) return result = Decoded::BadData, 0;
        group = group << 6 | static_cast<std::uint32_t>(v);
        if (++count % 4 == 0) {
          o[0] = static_cast<char>(group >> 16);
          o[1] = static_cast<char>(group >> 8);
          o[2] = static_cast<char>(group);
          o += 3;
          group = 0;
        }
      } else if (v == -3) {
        ++pad;
      } else if (v == -1 || alphabet_only) {
        // Invalid bytes always fail; white space fails only with alphabet_only and is otherwise
        // skipped.
        return result = Decoded::BadData, 0;
      }
    }
    // The '=' must be one or two and must complete a group. "Zg=" has count 2 and pad 1, 3 in all,
    // and fails; "Zm9v=" reaches 5 and fails too.
    if (pad > 0 && (pad > 2 || (count + pad) % 4 != 0)) return result = Decoded::BadData, 0;
    switch (count % 4) {
      // Checked after padding, so "Z=" is bad data but "Z" alone is a length error.
      case 1: return result = Decoded::BadLength, 0;
      // Two characters hold 12 bits: the top 8 form a byte and the low 4 are dropped whatever they
      // are, which is why "Zh==" gives "f". Three hold 18 bits, which give two bytes and drop 2.
      case 2:
        *o++ = static_cast<char>(group >> 4);
        break;
      case 3:
        *o++ = static_cast<char>(group >> 10);
        *o++ = static_cast<char>(group >> 2);
        break;
      default: break;
    }
    return static_cast<std::size_t>(o - begin);
  });
  return result;
}

}  // namespace

Result<std::string> decode_base64_forgiving(std::string_view text) {
  std::string out;
  switch (decode_forgiving(text, false, out)) {
    case Decoded::Ok: return out;
    case Decoded::BadLength: return fail("Invalid base64 length");
    case Decoded::BadData: break;
  }
  return fail("Invalid base64 data");
}

std::optional<std::string> decode_base64_alphabet(std::string_view text) {
  std::string out;
  if (decode_forgiving(text, true, out) != Decoded::Ok) return std::nullopt;
  return out;
}

}  // namespace zembrit::digest
