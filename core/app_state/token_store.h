#pragma once
// oauth_token.toml in the preference folder: the sign-in token, encrypted with AES-256-CBC
// (PKCS#7 padding) under the SHA-256 of the machine identifier and a fixed IV, base64 encoded.
// The file holds `data` (the base64 text's bytes as an inline array of integers) and
// `created_at` (Unix seconds); it decrypts only on the machine that wrote it.
//
//   if (auto saved = app_state::save_oauth_token(ctx->preference_dir, token); !saved) ...
//   std::optional<std::string> token = app_state::load_oauth_token(ctx->preference_dir);

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zembrit::app_state {

inline constexpr std::string_view kOAuthTokenFileName = "oauth_token.toml";

// The cipher's fixed initialisation vector (the file format depends on it).
inline constexpr std::array<std::uint8_t, 16> kTokenIv = {0x5a, 0x65, 0x6d, 0x62, 0x72, 0x69,
                                                          0x74, 0x2d, 0x74, 0x6f, 0x6b, 0x65,
                                                          0x6e, 0x2d, 0x69, 0x76};

// The machine identifier's source; platform::machine_id unless a caller (a test) gives another.
using MachineIdSource = std::function<Result<std::string>()>;
MachineIdSource system_machine_id();

// SHA-256 of the machine identifier's bytes.
std::array<std::uint8_t, 32> token_key(std::string_view machine_id);

struct EncryptedData {
  std::vector<std::uint8_t> data;  // the characters of the base64 ciphertext
  std::int64_t created_at = 0;     // Unix seconds at encryption

  // Errors: "Failed to get machine ID: <cause>".
  static Result<EncryptedData> encrypt(std::string_view text,
                                       const MachineIdSource& machine_id = system_machine_id());
  // Errors: "Failed to get machine ID: ", "Failed to convert encrypted data to string: ",
  // "Failed to decrypt data: ", each followed by the cause.
  Result<std::string> decrypt(const MachineIdSource& machine_id = system_machine_id()) const;

  // The file form: "data = [..]\ncreated_at = N\n".
  std::string to_toml() const;
  // Both keys required, each once; other keys ignored; `data` holds integers 0..255.
  static Result<EncryptedData> from_toml(std::string_view text);

  bool operator==(const EncryptedData&) const = default;
};

std::filesystem::path oauth_token_path(const std::filesystem::path& folder);

// Encrypts and writes the file (temporary file + rename, 0600, folder 0700); logs DEBUG
// "OAuth token saved successfully".
Result<> save_oauth_token(const std::filesystem::path& folder, std::string_view token,
                          const MachineIdSource& machine_id = system_machine_id());
// The stored token, or nothing; logs its own failures (DEBUG when there is no file, ERROR
// "Failed to parse OAuth token file: " / "Failed to decrypt OAuth token: ") and never fails.
std::optional<std::string> load_oauth_token(const std::filesystem::path& folder,
                                            const MachineIdSource& machine_id = system_machine_id());
// Removes the file (signing out); a file that is not there is no failure.
Result<> remove_oauth_token(const std::filesystem::path& folder);

}  // namespace zembrit::app_state
