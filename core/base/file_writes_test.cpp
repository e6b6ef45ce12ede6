// Writing the program's own files through the file system seam: a file replaced whole or not at
// all whatever the disk does, and writes that go on after a short write.

#include "base/file_writes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/testing/faulty_files.h"

namespace zembrit::files {
namespace {

// Each test gets its own folder from mkdtemp and a FaultyFileSystem installed for the whole test;
// faulty_ is declared before use_ so that it exists when use_ installs it.
class FileWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "zembrit-files-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX inside the buffer itself, so the name must be a
    // writable string; a null result stops the test here.
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
  std::shared_ptr<testing::FaultyFileSystem> faulty_ = std::make_shared<testing::FaultyFileSystem>();
  ScopedFileSystem use_{faulty_};
};

TEST_F(FileWrites, AReplacedFileIsWholeOrAsBefore) {
  const auto file = dir_ / "kept";
  const std::string temporary = file.string() + ".new";
  struct Case {
    const char* what;
    void (*plant)(testing::FaultyFileSystem&);
    const char* error;  // nullptr: written
  } cases[] = {
      {"a failing sync", [](testing::FaultyFileSystem& f) { f.fail_sync(EIO); }, "Failed to write {}: Input/output error"},
      {"a full disk", [](testing::FaultyFileSystem& f) { f.set_room(5); },
       "Failed to write {}: No space left on device"},
      {"a failing rename", [](testing::FaultyFileSystem& f) { f.fail_rename(EXDEV); },
       "Failed to rename {}: Invalid cross-device link"},
      {"short writes", [](testing::FaultyFileSystem& f) { f.set_most_per_write(3); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rewritten each round so that every case starts from the same old contents, whatever the case
    // before it did.
    std::ofstream(file, std::ios::binary) << "old text";
    auto faulty = std::make_shared<testing::FaultyFileSystem>();
    // Leaving the loop body ends this scope and puts the fixture's faulty_ back, so no fault leaks
    // into the next case.
    ScopedFileSystem use{faulty};
    c.plant(*faulty);
    // The new text is 34 bytes: more than the room of 5 in the full-disk case, and 12 writes of at
    // most 3 bytes in the short-writes case, which must still succeed.
    auto written = replace_file(file, "the new text, longer than the room");
    if (c.error) {
      ASSERT_FALSE(written);
      // fmt::runtime because the pattern comes from the table at run time; its {} takes the
      // temporary's path.
      EXPECT_EQ(written.error().message, fmt::format(fmt::runtime(c.error), temporary));
      EXPECT_EQ(read(file), "old text");
    } else {
      ASSERT_TRUE(written) << written.error().message;
      EXPECT_EQ(read(file), "the new text, longer than the room");
    }
    // Checked in every case: the temporary is gone after a failure as well as after the rename.
    EXPECT_FALSE(std::filesystem::exists(temporary));
  }
}

// The order that makes it whole after a power loss: the data is on disk before the new name, and
// the name is on disk before the call returns.
TEST_F(FileWrites, AReplacedFileIsSyncedBeforeItsRenameAndItsFolderAfter) {
  const auto file = dir_ / "kept";
  const std::string temporary = file.string() + ".new";
  ASSERT_TRUE(replace_file(file, "text"));
  // The fixture's faulty_ records each call in order; "write ... 4" is the byte count of "text".
  EXPECT_EQ(faulty_->calls(), (std::vector<std::string>{"open " + temporary, "write " + temporary + " 4",
                                                        "sync " + temporary, "close " + temporary,
                                                        "rename " + temporary + " " + file.string(),
                                                        "sync folder " + dir_.string()}));
}

// A name given once: a second file is not put in the place of a file that has the name already.
TEST_F(FileWrites, ARenameToANewNameNeverReplacesAFileOfThatName) {
  const auto first = dir_ / "first", second = dir_ / "second", target = dir_ / "target";
  for (const auto& [path, text] : {std::pair{first, "one"}, std::pair{second, "two"}}) std::ofstream(path) << text;
  // Called on the real file system directly, not on the faulty one the fixture installed.
  const std::shared_ptr<FileSystem> files = system_file_system();
  ASSERT_EQ(files->rename_new(first, target), 0);
  EXPECT_FALSE(std::filesystem::exists(first));
  // The second rename is refused because the name is taken, so target keeps "one" and second stays
  // where it was.
  EXPECT_EQ(files->rename_new(second, target), -EEXIST);
  EXPECT_EQ(read(target), "one");
  EXPECT_EQ(read(second), "two");
  EXPECT_EQ(files->rename_new(dir_ / "none", dir_ / "other"), -ENOENT);
}

TEST_F(FileWrites, AnOutputFileWritesAllOfEachPieceAndSaysWhatFailed) {
  const auto file = dir_ / "log";
  // At most 2 bytes per write, so "first line\n" (11 bytes) takes 6 writes, which write() must
  // keep issuing.
  faulty_->set_most_per_write(2);
  {
    auto out = OutputFile::open(file, Open::Append);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_TRUE(out->write("first line\n"));
    ASSERT_TRUE(out->sync());
  }
  // The first file was closed when its block ended; Append reopens it and writes after what is
  // there.
  auto out = OutputFile::open(file, Open::Append);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->write("second\n"));
  // The bytes are read back before any sync, since the writes already reached the file.
  EXPECT_EQ(read(file), "first line\nsecond\n");
  faulty_->set_room(0);
  auto full = out->write("third\n");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "Failed to write " + file.string() + ": No space left on device");
  faulty_->fail_sync(EIO);
  EXPECT_FALSE(out->sync());
  // The close succeeds even after the failed sync; the write after it fails because the file is
  // closed.
  ASSERT_TRUE(out->close());
  EXPECT_FALSE(out->write("after close"));

  // The log file exists by now, so Exclusive is refused with EEXIST.
  auto refused = OutputFile::open(file, Open::Exclusive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Failed to create " + file.string() + ": File exists");
}

}  // namespace
}  // namespace zembrit::files
