#pragma once
// SHA-512 and base64 (standard and URL-safe alphabets) on OpenSSL.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zembrit::digest {

using Sha512 = std::array<std::uint8_t, 64>;

Sha512 sha512(std::string_view bytes);
// Hashes a file as a stream of 1024-byte chunks.
Result<Sha512> sha512_file(const std::filesystem::path& path);

// Lower-case hexadecimal.
std::string hex(std::string_view bytes);
inline std::string hex(const Sha512& d) {
  return hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Standard alphabet with "=" padding (RFC 4648 section 4).
std::string base64(std::string_view bytes);
inline std::string base64(const Sha512& d) {
  return base64(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}
// URL-safe alphabet ("-", "_"), no padding (RFC 4648 section 5).
std::string base64url(std::string_view bytes);
inline std::string base64url(const Sha512& d) {
  return base64url(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Strict decoders: only the canonical encoding is accepted (no stray characters, no missing or
// extra padding, no non-zero trailing bits).
Result<std::string> decode_base64(std::string_view text);
Result<std::string> decode_base64url(std::string_view text);

// The forgiving-base64 decode of the Infra Standard (used by data: URLs): ASCII white space is
// ignored, padding is optional, leftover bits are discarded.
Result<std::string> decode_base64_forgiving(std::string_view text);
// The same decode for text made of the standard alphabet alone, with "=" padding at its end:
// nothing for any other character (white space included) and for text that does not decode.
std::optional<std::string> decode_base64_alphabet(std::string_view text);

}  // namespace zembrit::digest
