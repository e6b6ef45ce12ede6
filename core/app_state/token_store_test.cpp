/*
 * Checks the token store end to end: that its cipher and file form agree with outside tools
 * (sha256sum, openssl, python3's tomllib, started through run_program), that padding and each
 * failure step behave as declared, and that saving, loading and removing keep their file rules and
 * log lines. Most tests hand in a fixed machine identifier through fixed_id, so the key is the
 * same on every run. The hex helpers turn the key and IV into the form openssl's -K and -iv
 * options take.
 */
#include "app_state/token_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "types/digest.h"

namespace zembrit::app_state {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The id is captured by value, so the source outlives its argument and returns the same id on each
// call.
MachineIdSource fixed_id(std::string id) {
  return [id] { return Result<std::string>(id); };
}

// 32 key bytes give 64 hex digits, the length openssl's -K expects for AES-256.
std::string key_hex(std::string_view machine_id) {
  auto key = token_key(machine_id);
  return digest::hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::string iv_hex() {
  return digest::hex(std::string_view(reinterpret_cast<const char*>(kTokenIv.data()), kTokenIv.size()));
}

// The stored bytes are the base64 characters themselves, so this is the ciphertext text as openssl
// prints it.
std::string text_of(const EncryptedData& e) { return std::string(e.data.begin(), e.data.end()); }

// The file form matches what openssl makes of the same key and IV, both ways; the key is the
// SHA-256 of the machine id as `sha256sum` computes it.
TEST(TokenCipherTest, AgreesWithOpenssl) {
  const std::string id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  // The id is fed on standard input with no newline; sha256sum prints 64 hex digits and then a
  // file marker, hence the first 64 characters.
  auto sum = testing::run_program({"sha256sum"}, id);
  ASSERT_EQ(sum.exit_code, 0);
  EXPECT_EQ(sum.out.substr(0, 64), key_hex(id));

  // One byte, a multi-byte UTF-8 token, and 100 bytes that span several 16-byte blocks.
  for (std::string token : std::vector<std::string>{"a", "eyJhbGciOiJIUzI1NiJ9.e30.sig-with-ünïcode", std::string(100, 'x')}) {
    auto encrypted = EncryptedData::encrypt(token, fixed_id(id));
    ASSERT_TRUE(encrypted) << encrypted.error().message;
    // -A keeps the base64 on one line, the form the store writes without line breaks.
    auto dec = testing::run_program({"openssl", "enc", "-d", "-aes-256-cbc", "-K", key_hex(id), "-iv",
                                     iv_hex(), "-base64", "-A"},
                                    text_of(*encrypted));
    ASSERT_EQ(dec.exit_code, 0) << dec.err;
    EXPECT_EQ(dec.out, token);

    auto enc = testing::run_program(
        {"openssl", "enc", "-aes-256-cbc", "-K", key_hex(id), "-iv", iv_hex(), "-base64", "-A"}, token);
    ASSERT_EQ(enc.exit_code, 0) << enc.err;
    // With a fixed key and IV the encryption is deterministic, so both sides must produce the same
    // text exactly.
    EXPECT_EQ(enc.out, text_of(*encrypted));
    EncryptedData theirs{{enc.out.begin(), enc.out.end()}, 0};
    EXPECT_EQ(theirs.decrypt(fixed_id(id)), token);
  }
}

TEST(TokenCipherTest, PaddingAlwaysAddsABlockPart) {
  struct Case {
    std::size_t token, base64;
  };
  // PKCS#7 adds 1 to 16 bytes, so 0 or 15 bytes pad to 16, which base64 makes 24 characters; 16 or
  // 31 pad to 32, giving 44; 32 pads to 48, giving 64.
  for (Case c : {Case{0, 24}, Case{15, 24}, Case{16, 44}, Case{31, 44}, Case{32, 64}}) {
    auto e = EncryptedData::encrypt(std::string(c.token, 't'), fixed_id("m"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data.size(), c.base64) << c.token;
    EXPECT_EQ(e->decrypt(fixed_id("m")), std::string(c.token, 't'));
  }
}

TEST(TokenCipherTest, FailuresNameTheirStep) {
  auto no_id = [] { return Result<std::string>(fail("no such file")); };
  EXPECT_EQ(EncryptedData::encrypt("t", no_id).error().message, "Failed to get machine ID: no such file");
  auto good = *EncryptedData::encrypt("token", fixed_id("m"));
  EXPECT_EQ(good.decrypt(no_id).error().message, "Failed to get machine ID: no such file");

  // 0xff cannot start a UTF-8 sequence, so the conversion step fails before any base64 decoding.
  EncryptedData not_utf8{{0xff, 0x41}, 0};
  EXPECT_TRUE(not_utf8.decrypt(fixed_id("m")).error().message.starts_with(
      "Failed to convert encrypted data to string: "));
  EncryptedData not_base64{{'*', '*'}, 0};
  EXPECT_TRUE(not_base64.decrypt(fixed_id("m")).error().message.starts_with("Failed to decrypt data: "));
  // Four base64 characters decode to three bytes, short of one 16-byte block.
  EncryptedData short_block{{'Q', 'U', 'J', 'D'}, 0};  // "ABC": not a whole block
  EXPECT_TRUE(short_block.decrypt(fixed_id("m")).error().message.starts_with("Failed to decrypt data: "));
  // Another machine's key: the padding check fails.
  auto other = good.decrypt(fixed_id("another machine"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message.starts_with("Failed to decrypt data: ")) << other.error().message;
}

TEST(TokenFileTest, PythonReadsTheFileForm) {
  TempDir dir;
  auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = seconds_now();
  ASSERT_TRUE(save_oauth_token(dir.path(), "secret-token", fixed_id("m")));
  auto path = dir / "oauth_token.toml";
  // tomllib reads the file on its own and prints the key order, the data bytes decoded as text,
  // and created_at's type name.
  auto r = testing::run_program({"python3", "-c",
                                 "import sys, tomllib\n"
                                 "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
                                 "print(list(d), bytes(d['data']).decode(), type(d['created_at']).__name__)",
                                 path.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto e = EncryptedData::from_toml(testing::read_file(path));
  ASSERT_TRUE(e);
  // The data array must decode to the same base64 text the C++ reader sees, and created_at must be
  // an integer.
  EXPECT_EQ(r.out, "['data', 'created_at'] " + text_of(*e) + " int\n");
  // The save's own time, whatever python3 took to start: between the clock before the save and
  // after the read.
  const auto after = seconds_now();
  EXPECT_GE(e->created_at, before);
  EXPECT_LE(e->created_at, after);
}

TEST(TokenFileTest, SavedPrivatelyAndReplacedWhole) {
  TempDir dir;
  // Neither folder exists yet, so the save has to create both levels.
  auto folder = dir / "new" / "config";
  LogCapture logs;
  // A long token first and then a short one: a leftover tail of the first file would make the load
  // fail or differ.
  ASSERT_TRUE(save_oauth_token(folder, std::string(200, 'a'), fixed_id("m")));
  ASSERT_TRUE(save_oauth_token(folder, "second", fixed_id("m")));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "OAuth token saved successfully"));
  EXPECT_EQ(load_oauth_token(folder, fixed_id("m")), "second");
  struct stat st{};
  ASSERT_EQ(::stat((folder / "oauth_token.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A single entry: the temporary file was renamed away rather than left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  EXPECT_FALSE(logs.contains("second")) << "the token is never logged";

  ASSERT_TRUE(remove_oauth_token(folder));
  EXPECT_FALSE(std::filesystem::exists(folder / "oauth_token.toml"));
  EXPECT_TRUE(remove_oauth_token(folder)) << "removing a missing file is no failure";
}

// "a.a.a": a key of `parts` parts.
std::string dotted_key(int parts) {
  // parts - 1 dots: dotted_key(3) is "a.a.a".
  std::string key = "a";
  for (int i = 1; i < parts; ++i) key += ".a";
  return key;
}

struct LoadCase {
  const char* name;
  std::string text;  // "{data}" is replaced by a valid data array of "tok"
  std::optional<std::string> token;
  log::Level level;
  std::string line;
};

class LoadToken : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadToken, LogsItsOwnFailures) {
  const LoadCase& c = GetParam();
  TempDir dir;
  std::string valid = EncryptedData::encrypt("tok", fixed_id("m"))->to_toml();
  // to_toml writes the data line first, so everything up to the first newline is the data key and
  // its array.
  std::string data = valid.substr(0, valid.find('\n'));  // "data = [...]"
  std::string text = c.text;
  // 6 is the length of "{data}".
  if (auto at = text.find("{data}"); at != std::string::npos) text.replace(at, 6, data);
  // The "no file" case writes nothing, so the load takes its missing-file path.
  if (c.name != std::string("no file")) testing::write_file(dir / "oauth_token.toml", text);
  LogCapture logs;
  EXPECT_EQ(load_oauth_token(dir.path(), fixed_id("m")), c.token) << c.name;
  EXPECT_TRUE(logs.contains(c.level, c.line)) << c.name << "\n" << logs.text();
}

// The 100,000-part keys carry far more than 512 dots and must be refused by the dot count before
// toml++ parses them; in the four-quote case the run of four closes the multi-line string, so the
// dotted key after it is counted as keys, not as string content.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadToken,
    ::testing::Values(
        LoadCase{"valid", "{data}\ncreated_at = 1\n", "tok", log::Level::Debug, "OAuth token loaded successfully"},
        LoadCase{"extra key", "{data}\ncreated_at = 1\nversion = \"2\"\n", "tok", log::Level::Debug,
                 "OAuth token loaded successfully"},
        LoadCase{"no file", "", std::nullopt, log::Level::Debug, "No OAuth token file found: "},
        LoadCase{"no created_at", "{data}\n", std::nullopt, log::Level::Error,
                 "Failed to parse OAuth token file: missing key `created_at`"},
        LoadCase{"element above 255", "data = [81, 256]\ncreated_at = 1\n", std::nullopt, log::Level::Error,
                 "Failed to parse OAuth token file: `data` element 1 is 256, outside 0 to 255"},
        LoadCase{"element not an integer", "data = [81, \"x\"]\ncreated_at = 1\n", std::nullopt,
                 log::Level::Error, "Failed to parse OAuth token file: `data` element 1 must be an integer"},
        LoadCase{"repeated key", "{data}\ncreated_at = 1\ncreated_at = 2\n", std::nullopt, log::Level::Error,
                 "Failed to parse OAuth token file: "},
        LoadCase{"100,000-part table header",
                 "{data}\ncreated_at = 1\n[" + dotted_key(100'000) + "]\n",
                 std::nullopt, log::Level::Error, "Failed to parse OAuth token file: keys nest deeper than 512 levels"},
        LoadCase{"a string closed by four quotes, then a 100,000-part key",
                 "{data}\ncreated_at = 1\ny = \"\"\"a\"\"\"\"\nx" + dotted_key(100'000) + " = 1\n", std::nullopt,
                 log::Level::Error, "Failed to parse OAuth token file: keys nest deeper than 512 levels"},
        LoadCase{"damaged ciphertext", "data = [81, 85, 74, 68]\ncreated_at = 1\n", std::nullopt,
                 log::Level::Error, "Failed to decrypt OAuth token: Failed to decrypt data: "}));

// A file is bound to the machine whose id derived the key; another id fails the padding check and
// load returns nothing.
TEST(TokenFileTest, AFileFromAnotherMachineLeavesTheUserSignedOut) {
  TempDir dir;
  ASSERT_TRUE(save_oauth_token(dir.path(), "tok", fixed_id("first machine")));
  LogCapture logs;
  EXPECT_EQ(load_oauth_token(dir.path(), fixed_id("second machine")), std::nullopt);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to decrypt OAuth token: Failed to decrypt data: "))
      << logs.text();
  // This machine's own identifier reads what it wrote.
  ASSERT_TRUE(save_oauth_token(dir.path(), "tok"));
  EXPECT_EQ(load_oauth_token(dir.path()), "tok");
}

}  // namespace
}  // namespace zembrit::app_state
