// The SQLite wrapper: one statement per text, binding by position, typed column reads.

#include "database/sqlite.h"

#include <gtest/gtest.h>

namespace zembrit::database {
namespace {

// Each test gets its own in-memory database, so no table or row carries over from one test to the
// next.
Connection memory() {
  auto c = Connection::open(":memory:", Connection::Options{});
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// prepare takes exactly one statement. A trailing semicolon and whitespace are accepted. A second
// statement, or empty text, fails the prepare. A syntax error carries SQLite's own message.
TEST(Sqlite, OneStatementPerText) {
  Connection c = memory();
  EXPECT_TRUE(c.prepare("SELECT 1").has_value());
  EXPECT_TRUE(c.prepare("SELECT 1;  \n").has_value());
  // Text after the first statement makes the whole prepare fail, rather than preparing only the
  // first part.
  auto two = c.prepare("SELECT 1; DROP TABLE x");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message, "the statement text holds more than one statement");
  EXPECT_FALSE(c.prepare("").has_value());
  auto bad = c.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");
}

// execute binds its trailing arguments to the ? marks in order. The values are a bool, a uint32
// above int32's range, text holding a quote and a semicolon, an empty optional (NULL), a filled
// optional, and 3 bytes with a NUL in the middle.
TEST(Sqlite, BindsByPositionAndReadsByType) {
  Connection c = memory();
  ASSERT_TRUE(c.execute("CREATE TABLE t (a, b, c, d, e, f)").has_value());
  const std::optional<std::string> none;
  const std::optional<std::int64_t> some = 7;
  auto changed = c.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", true, std::uint32_t{4'000'000'000},
                           "it's; DROP TABLE t", none, some, std::string("x\0y", 3));
  // execute returns the number of changed rows: one inserted row gives 1.
  ASSERT_EQ(changed, Result<int>(1));
  EXPECT_EQ(c.last_insert_rowid(), 1);

  // Numbered parameters let the bind order differ from the text order. bind_all(7, 1) sets ?1 = 7,
  // compared with e, and ?2 = 1, compared with a, where true was stored.
  auto stmt = c.prepare("SELECT a, b, c, d, e, f FROM t WHERE a = ?2 AND e = ?1");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->bind_all(std::int64_t{7}, 1).has_value());
  ASSERT_EQ(stmt->step(), Result<bool>(true));
  Row row = stmt->row();
  EXPECT_EQ(row.boolean(0), Result<bool>(true));
  // 4,000,000,000 fits a uint32 but is above int32's maximum of 2,147,483,647, so the int32 read
  // of the same column fails.
  EXPECT_EQ(row.uint32(1), Result<std::uint32_t>(4'000'000'000u));
  EXPECT_FALSE(row.int32(1).has_value());
  // Bound text is stored as data: the quote and the semicolon come back unchanged, and table t
  // still exists.
  EXPECT_EQ(row.text(2), Result<std::string>("it's; DROP TABLE t"));
  // For a NULL column, optional_text gives nullopt, text_or_empty gives "", and text fails.
  EXPECT_EQ(row.optional_text(3), Result<std::optional<std::string>>(std::nullopt));
  EXPECT_EQ(row.text_or_empty(3), Result<std::string>(""));
  EXPECT_FALSE(row.text(3).has_value());
  EXPECT_EQ(row.optional_int64(4), Result<std::optional<std::int64_t>>(7));
  // The embedded NUL survives the round trip: all 3 bytes come back.
  EXPECT_EQ(row.text(5), Result<std::string>(std::string("x\0y", 3)));
  auto wrong = row.int64(2);
  ASSERT_FALSE(wrong.has_value());
  // A type mismatch names the column's index and name, the expected type and the type found.
  EXPECT_EQ(wrong.error().message, "Conversion error in column 2 (c): expected integer, found text");
  EXPECT_FALSE(row.int64(6).has_value());  // no such column
  // step returns false once the one matching row has been read.
  EXPECT_EQ(stmt->step(), Result<bool>(false));
}

// A constraint violation comes back as an error whose message is SQLite's own text.
TEST(Sqlite, ErrorsCarrySqlitesMessage) {
  Connection c = memory();
  ASSERT_TRUE(c.execute("CREATE TABLE t (a TEXT NOT NULL UNIQUE)").has_value());
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?)", "x").has_value());
  auto twice = c.execute("INSERT INTO t VALUES (?)", "x");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "UNIQUE constraint failed: t.a");
  auto null = c.execute("INSERT INTO t VALUES (?)", std::nullopt);
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().message, "NOT NULL constraint failed: t.a");
  EXPECT_FALSE(c.execute("INSERT INTO t VALUES (?)", "a", "b").has_value());  // too many values
}

}  // namespace
}  // namespace zembrit::database
