/*
 * Keeps the OAuth token encrypted on disk. The key is the SHA-256 of the machine ID, and the token
 * is encrypted with AES-256-CBC under the fixed kTokenIv, then base64 encoded. The file stores the
 * bytes of that base64 text as a TOML integer array, plus a created_at time in seconds. Loading
 * reverses each step, checking the byte ranges and UTF-8 on the way, and a different machine ID
 * gives a different key, so decryption then fails. load_oauth_token logs any failure and returns
 * nullopt, while saving and removing return their errors.
 */
#include "app_state/token_store.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "app_state/log_target.h"
#include "app_state/private_file.h"
#include "app_state/toml_read.h"
#include "base/utf8.h"
#include "log/log.h"
#include "platform/machine_id.h"
#include "types/digest.h"

namespace zembrit::app_state {
namespace fs = std::filesystem;

namespace {

// Lets unique_ptr free the cipher context on every return path of aes_cbc.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256-CBC with PKCS#7 padding, either way. Decryption fails on a wrong key almost always
// through the padding check ("bad decrypt").
Result<std::string> aes_cbc(std::string_view input, const std::array<std::uint8_t, 32>& key,
                            bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("out of memory");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), kTokenIv.data(),
                        encrypt ? 1 : 0) != 1)
    return fail("cipher initialisation failed");
  // With padding, CBC ciphertext is always whole 16-byte blocks, at least one of them. Checking
  // this first gives a clearer message than the cipher would.
  if (!encrypt && (input.empty() || input.size() % 16 != 0))
    return failf("the ciphertext is {} bytes, not a non-empty multiple of 16", input.size());
  // One extra block leaves room for the padding: a 14-byte token encrypts to 16 bytes, and a
  // 16-byte token to 32.
  std::string out(input.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1)
    return fail("cipher update failed");
  if (EVP_CipherFinal_ex(ctx.get(), dst + n, &tail) != 1)
    return fail(encrypt ? "cipher finalisation failed" : "bad padding (wrong key or damaged data)");
  // n + tail is the real output length. When decrypting, this strips the padding bytes.
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// The same machine ID always gives the same key, and a failure to read the ID stops both
// encryption and decryption.
Result<std::array<std::uint8_t, 32>> machine_key(const MachineIdSource& machine_id) {
  auto id = machine_id();
  if (!id) return failf("Failed to get machine ID: {}", id.error().message);
  return token_key(*id);
}

}  // namespace

MachineIdSource system_machine_id() {
  // The machine ID is asked for again on each call to the returned function.
  return [] { return platform::machine_id(); };
}

std::array<std::uint8_t, 32> token_key(std::string_view machine_id) {
  std::array<std::uint8_t, 32> key{};
  // Hashes the ID's bytes exactly as given, so any difference in the ID text, even whitespace,
  // gives another key.
  SHA256(reinterpret_cast<const unsigned char*>(machine_id.data()), machine_id.size(), key.data());
  return key;
}

Result<EncryptedData> EncryptedData::encrypt(std::string_view text,
                                             const MachineIdSource& machine_id) {
  const auto key = ZEMBRIT_TRY(machine_key(machine_id));
  auto cipher = aes_cbc(text, key, true);
  if (!cipher) return std::unexpected(cipher.error().context("Failed to encrypt data: "));
  // data holds the base64 characters, not the raw cipher bytes: 16 cipher bytes become 24
  // characters and so 24 numbers in the file.
  std::string encoded = digest::base64(*cipher);
  EncryptedData out;
  out.data.assign(encoded.begin(), encoded.end());
  // Seconds since the epoch. Loading reads it but nothing here checks it.
  out.created_at = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return out;
}

Result<std::string> EncryptedData::decrypt(const MachineIdSource& machine_id) const {
  const auto key = ZEMBRIT_TRY(machine_key(machine_id));
  std::string text(data.begin(), data.end());
  // The stored bytes must form valid UTF-8 text before base64 decoding is tried.
  if (!utf8::valid(text))
    return fail("Failed to convert encrypted data to string: invalid utf-8 sequence");
  auto cipher = digest::decode_base64(text);
  if (!cipher) return std::unexpected(cipher.error().context("Failed to decrypt data: "));
  auto plain = aes_cbc(*cipher, key, false);
  if (!plain) return std::unexpected(plain.error().context("Failed to decrypt data: "));
  // A wrong key that happens to pass the padding check is still caught here if the output is not
  // UTF-8.
  if (!utf8::valid(*plain)) return fail("Failed to decrypt data: the token is not valid UTF-8");
  return plain;
}

// Produces "data = [89, 87]\ncreated_at = 1700\n" for data {89, 87} and created_at 1700.
std::string EncryptedData::to_toml() const {
  std::string out = "data = [";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(data[i]);
  }
  out += fmt::format("]\ncreated_at = {}\n", created_at);
  return out;
}

// Needs the keys data and created_at and ignores other keys. Each array element must be an exact
// integer from 0 to 255, and the error names the index of the first one that is not.
Result<EncryptedData> EncryptedData::from_toml(std::string_view text) {
  const toml::table table = ZEMBRIT_TRY(detail::parse_toml(text));
  EncryptedData out;
  const toml::node* data = table.get("data");
  if (!data) return fail("missing key `data`");
  const toml::array* array = data->as_array();
  if (!array) return failf("`data` must be an array, found {}", detail::toml_type_name(*data));
  out.data.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    // i stays below size(), so get(i) points to an element.
    const toml::node& element = *array->get(i);
    auto value = element.value_exact<std::int64_t>();
    if (!value)
      return failf("`data` element {} must be an integer, found {}", i, detail::toml_type_name(element));
    if (*value < 0 || *value > 255)
      return failf("`data` element {} is {}, outside 0 to 255", i, *value);
    out.data.push_back(static_cast<std::uint8_t>(*value));
  }
  const toml::node* created = table.get("created_at");
  if (!created) return fail("missing key `created_at`");
  auto seconds = created->value_exact<std::int64_t>();
  if (!seconds)
    return failf("`created_at` must be an integer, found {}", detail::toml_type_name(*created));
  out.created_at = *seconds;
  return out;
}

fs::path oauth_token_path(const fs::path& folder) { return folder / kOAuthTokenFileName; }

Result<> save_oauth_token(const fs::path& folder, std::string_view token,
                          const MachineIdSource& machine_id) {
  // Encryption happens before anything is written, so a machine ID failure leaves the old file
  // untouched.
  const EncryptedData encrypted = ZEMBRIT_TRY(EncryptedData::encrypt(token, machine_id));
  ZEMBRIT_TRY(write_private_file(oauth_token_path(folder), encrypted.to_toml()));
  log::debug(kTarget, "OAuth token saved successfully");
  return {};
}

std::optional<std::string> load_oauth_token(const fs::path& folder,
                                            const MachineIdSource& machine_id) {
  fs::path path = oauth_token_path(folder);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Any open or read failure, not only a missing file, is reported at DEBUG as no token file.
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    log::debug(kTarget, "No OAuth token file found: {}", std::strerror(errno));
    return std::nullopt;
  }
  auto encrypted = EncryptedData::from_toml(text.str());
  if (!encrypted) {
    log::error(kTarget, "Failed to parse OAuth token file: {}", encrypted.error().message);
    return std::nullopt;
  }
  // A token file from another machine fails here with an ERROR log and returns no token.
  auto token = encrypted->decrypt(machine_id);
  if (!token) {
    log::error(kTarget, "Failed to decrypt OAuth token: {}", token.error().message);
    return std::nullopt;
  }
  log::debug(kTarget, "OAuth token loaded successfully");
  return std::move(*token);
}

Result<> remove_oauth_token(const fs::path& folder) {
  std::error_code ec;
  // std::filesystem::remove does not treat a missing file as an error, so signing out with no
  // token file succeeds.
  fs::remove(oauth_token_path(folder), ec);
  if (ec) return failf("Failed to remove {}: {}", oauth_token_path(folder).string(), ec.message());
  return {};
}

}  // namespace zembrit::app_state
