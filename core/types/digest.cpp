#include "types/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace zembrit::digest {
namespace {

bool is_std_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Decodes unpadded standard-alphabet text whose characters are already checked.
Result<std::string> decode_unpadded(std::string text) {
  if (text.size() % 4 == 1) return fail("Invalid base64 length");
  std::size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return fail("Invalid base64 data");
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
  if (!in) return failf("Failed to open file `{}': {}", path.string(), std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr);
  char chunk[1024];
  while (in) {
    in.read(chunk, sizeof chunk);
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), chunk, static_cast<std::size_t>(in.gcount()));
  }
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
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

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
  while (pad < 2 && !body.empty() && body.back() == '=') {
    body.pop_back();
    ++pad;
  }
  if (!std::all_of(body.begin(), body.end(), is_std_char)) return fail("Invalid base64 data");
  auto out = decode_unpadded(body);
  if (!out) return out;
  if (base64(*out) != text) return fail("Invalid base64 data");
  return out;
}

Result<std::string> decode_base64url(std::string_view text) {
  std::string body(text);
  for (char& c : body) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/') return fail("Invalid base64 data");
  }
  if (!std::all_of(body.begin(), body.end(), is_std_char)) return fail("Invalid base64 data");
  auto out = decode_unpadded(body);
  if (!out) return out;
  if (base64url(*out) != text) return fail("Invalid base64 data");
  return out;
}

namespace {

enum class Decoded { Ok, BadData, BadLength };

// The forgiving-base64 decode into `out`, in one pass: white space skipped (with
// `alphabet_only`, refused like any other stray character), every four characters decoded
// straight into the output. "=" may only end the text: one or two of them, completing a group
// of four.
Decoded decode_forgiving(std::string_view text, bool alphabet_only, std::string& out) {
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
  out.resize_and_overwrite(text.size() / 4 * 3 + 3, [&](char* const begin, std::size_t) -> std::size_t {
    char* o = begin;
    std::uint32_t group = 0;
    std::size_t count = 0;  // alphabet characters read
    std::size_t pad = 0;
    const auto value = [&](std::size_t i) { return kTable[static_cast<unsigned char>(text[i])]; };
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Four alphabet characters at a group's start, the common case, as one.
      while (count % 4 == 0 && pad == 0 && i + 4 <= text.size()) {
        const std::int8_t a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
        if ((a | b | c | d) < 0) break;
        const std::uint32_t four = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
        o[0] = static_cast<char>(four >> 16);
        o[1] = static_cast<char>(four >> 8);
        o[2] = static_cast<char>(four);
        o += 3;
        count += 4;
        i += 4;
      }
      if (i == text.size()) break;
      const std::int8_t v = value(i);
      if (v >= 0) {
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
        return result = Decoded::BadData, 0;
      }
    }
    if (pad > 0 && (pad > 2 || (count + pad) % 4 != 0)) return result = Decoded::BadData, 0;
    switch (count % 4) {
      case 1: return result = Decoded::BadLength, 0;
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
