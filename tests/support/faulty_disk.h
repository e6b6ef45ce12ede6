#pragma once
// SQLite's file system with faults a test switches on: syncs that fail (SQLITE_IOERR_FSYNC, as
// an fsync that reports an I/O error) and writes that fail as on a full disk (SQLITE_FULL).
// Installed once per test program as SQLite's default file system, so every connection opened
// afterwards goes through it; with no fault switched on it only passes calls through.
//
//   testing::FaultyDisk::install();          // before the catalogue is opened
//   {
//     testing::FaultyDisk::Fault full(testing::FaultyDisk::Kind::Full);
//     ... a save fails with "database or disk is full" ...
//   }                                         // the disk has room again

#include <atomic>

namespace zembrit::testing {

class FaultyDisk {
 public:
  enum class Kind { FailingSync, Full };

  // Registers the file system as the default (once; later calls do nothing).
  static void install();

  // Switches one kind of fault on for its lifetime.
  class Fault {
   public:
    explicit Fault(Kind kind);
    ~Fault();
    Fault(const Fault&) = delete;
    Fault& operator=(const Fault&) = delete;

   private:
    Kind kind_;
  };

  // How many syncs and writes have failed since the program started.
  static int failed_syncs();
  static int failed_writes();
};

}  // namespace zembrit::testing
