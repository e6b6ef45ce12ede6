// Row mappings: what a stored value that does not fit its field does to a read.

#include <gtest/gtest.h>

#include "database/database.h"
#include "tests/support/temp_dir.h"

namespace zembrit::database {
namespace {

// Each test gets a fresh fixture, so its own catalogue file under dir_; db_ is optional only so
// that SetUp can emplace the Database once open succeeds.
class RowsTest : public ::testing::Test {
 protected:
  // A file holding one printer, one preset and two jobs.
  void SetUp() override {
    auto opened = open(dir_ / "zembrit.db", std::make_shared<ManualClock>());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db_.emplace(std::move(*opened));
    Printer printer;
    printer.name = "P";
    printer.media_supported = {"a"};
    ASSERT_TRUE(save_printer(*db_, printer).has_value());
    PrintPreset preset;
    preset.name = "S";
    ASSERT_TRUE(save_preset(*db_, preset).has_value());
    for (int i = 0; i < 2; ++i) {
      PrintJob job;
      job.name = "job" + std::to_string(i);
      // Two jobs, so that the cases below, which change only the row with id 2, show that one bad
      // row fails the whole list even while the other row still reads.
      ASSERT_TRUE(save_print_job(*db_, job).has_value());
    }
  }

  // Overwrites stored values with a fixed statement of the test (foreign keys and types aside).
  void poke(const std::string& sql) {
    auto lock = db_->lock();
    auto done = lock->execute(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }

  testing::TempDir dir_;
  std::optional<Database> db_;
};

// Each case stores a value its column's read rejects: text or a real where an integer is read,
// 4294967296 (2^32, one past the uint32 range), a negative count, 2147483648 (2^31, past the int32
// the job's scale is read as), a blob where text is read, and media text that is not JSON, not an
// array, or holds a non-string.
TEST_F(RowsTest, AValueThatDoesNotFitFailsTheWholeReadNamingTheColumn) {
  struct Case {
    const char* update;
    const char* column;
  } cases[] = {
      {"UPDATE print_jobs SET options_copies = 'many' WHERE id = 2", "options_copies"},
      {"UPDATE print_jobs SET options_copies = 4294967296 WHERE id = 2", "options_copies"},
      {"UPDATE print_jobs SET options_copies = -1 WHERE id = 2", "options_copies"},
      {"UPDATE print_jobs SET options_scale = -1 WHERE id = 2", "options_scale"},
      {"UPDATE print_jobs SET options_scale = 2147483648 WHERE id = 2", "options_scale"},
      {"UPDATE print_jobs SET options_collate = 4294967296 WHERE id = 2", "options_collate"},
      {"UPDATE print_jobs SET pages = 'x' WHERE id = 2", "pages"},
      {"UPDATE print_jobs SET updated_at = x'31' WHERE id = 2", "updated_at"},
      {"UPDATE print_jobs SET document_url = x'00' WHERE id = 2", "document_url"},
      {"UPDATE printers SET media_supported = 'not json'", "media_supported"},
      {"UPDATE printers SET media_supported = '[1]'", "media_supported"},
      {"UPDATE printers SET media_supported = '{}'", "media_supported"},
      {"UPDATE printers SET shared = 'yes'", "shared"},
      {"UPDATE presets SET options_scale = -1", "options_scale"},
      {"UPDATE presets SET options_copies = 1.5", "options_copies"},
  };
  for (const auto& c : cases) {
    // Each case's change is rolled back before the next one.
    poke("SAVEPOINT one_case");
    poke(c.update);
    Result<void> read;
    if (std::string_view(c.update).starts_with("UPDATE print_jobs")) {
      auto jobs = list_print_jobs(*db_, std::nullopt, std::nullopt, std::nullopt, false);
      read = jobs ? Result<void>() : std::unexpected(jobs.error());
    } else if (std::string_view(c.update).starts_with("UPDATE printers")) {
      auto printers = get_printers(*db_);
      read = printers ? Result<void>() : std::unexpected(printers.error());
      // A lookup by name reads the same broken row, so it must fail with an error rather than
      // return an empty optional.
      EXPECT_FALSE(get_printer_by_name(*db_, "P").has_value()) << c.update;
    } else {
      auto presets = get_presets(*db_);
      read = presets ? Result<void>() : std::unexpected(presets.error());
    }
    // Undone before the assertions run, so a failed EXPECT does not leave its change behind for
    // the later cases and the checks after the loop.
    poke("ROLLBACK TO one_case");
    poke("RELEASE one_case");
    ASSERT_FALSE(read.has_value()) << c.update;
    // The message must carry the column name: for a negative job scale the job read formats it
    // itself, and the other cases rely on the row accessors' messages.
    EXPECT_NE(read.error().message.find(c.column), std::string::npos)
        << c.update << " -> " << read.error().message;
  }
  // With every case rolled back, all three reads succeed again and both jobs are still listed.
  EXPECT_TRUE(get_printers(*db_).has_value());
  EXPECT_TRUE(get_presets(*db_).has_value());
  EXPECT_EQ(list_print_jobs(*db_, std::nullopt, std::nullopt, std::nullopt, false).value().size(), 2u);
}

TEST_F(RowsTest, LenientEncodingsReadBack) {
  // Any non-zero flag is true; NULL printer_id reads as 0; NULL optional texts read as none.
  poke("UPDATE print_jobs SET options_color = 2, options_duplex = -1, printer_id = NULL, "
       "preset_name = NULL, via = NULL, error = NULL");
  poke("UPDATE printers SET pseudo = 7, description = NULL, media_supported = '[\"\\u00e4\",\"b\\\"\"]'");
  auto jobs = list_print_jobs(*db_, std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().message;
  for (const PrintJob& job : *jobs) {
    EXPECT_TRUE(job.options.color);
    EXPECT_TRUE(job.options.duplex);
    EXPECT_FALSE(job.options.collate);
    EXPECT_EQ(job.printer_id, 0);
    EXPECT_FALSE(job.new_record);
  }
  auto printer = get_printer_by_name(*db_, "P");
  // The lookup returns a Result holding an optional: both must be set for the printer to have been
  // found.
  ASSERT_TRUE(printer.has_value() && printer->has_value());
  EXPECT_TRUE((*printer)->pseudo);
  EXPECT_EQ((*printer)->description, std::nullopt);
  EXPECT_EQ((*printer)->media_supported, (std::vector<std::string>{"\xc3\xa4", "b\""}));
}

TEST(MediaJson, CompactArrayText) {
  EXPECT_EQ(media_to_json_text({}), "[]");
  EXPECT_EQ(media_to_json_text({"iso_a4_210x297mm", "na_letter_8.5x11in"}),
            "[\"iso_a4_210x297mm\",\"na_letter_8.5x11in\"]");
  // Quote, backslash and newline come out escaped, in the form the parser reads back.
  EXPECT_EQ(media_to_json_text({"a\"b\\c\n"}), "[\"a\\\"b\\\\c\\n\"]");
  for (const std::vector<std::string>& media :
       {std::vector<std::string>{}, std::vector<std::string>{"x", "\xe2\x82\xac", "q\"uote"}}) {
    // The round trip must give back the same list, for an empty list and for one with a multibyte
    // UTF-8 item.
    EXPECT_EQ(media_from_json_text(media_to_json_text(media)), Result<std::vector<std::string>>(media));
  }
}

}  // namespace
}  // namespace zembrit::database
