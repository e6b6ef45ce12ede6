/*
 * Wraps SQLite's default file system in one that can fail on command. Every open file is a
 * FaultyFile with the real file system's file object placed right behind it. Each method passes
 * straight to that real object, except write and sync. Those two fail while a Fault of the
 * matching kind is alive, and count each failure. install() must run before a connection opens a
 * file, since only files opened through the registered system get these methods.
 */
#include "tests/support/faulty_disk.h"

#include <sqlite3.h>

#include <mutex>

namespace zembrit::testing {
namespace {

// Set from the test thread and read by whichever thread SQLite calls in on, so both flags and both
// counters are atomics.
std::atomic<bool> syncs_fail{false};
std::atomic<bool> disk_full{false};
std::atomic<int> failed_sync_count{0};
std::atomic<int> failed_write_count{0};

// Filled once by install(): the system being wrapped, and the copy of it that differs only in
// name, size of a file and open.
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs faulty_vfs{};

// An open file: our methods, then the real file system's own file object.
struct FaultyFile {
  sqlite3_file base;
  // szOsFile gives every file sizeof(FaultyFile) plus the real system's own size, so the real
  // object starts exactly one FaultyFile past this one.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

FaultyFile* of(sqlite3_file* file) { return reinterpret_cast<FaultyFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return of(file)->real(); }

int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return real(f)->pMethods->xRead(real(f), buf, n, off);
}
// The full disk is reported before the real file is touched, so the file's bytes stay as they were
// and SQLite sees SQLITE_FULL.
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (disk_full) {
    ++failed_write_count;
    return SQLITE_FULL;
  }
  return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
// Likewise the failing sync never reaches the real file, and SQLite gets SQLITE_IOERR_FSYNC
// instead of the real result.
int x_sync(sqlite3_file* f, int flags) {
  if (syncs_fail) {
    ++failed_sync_count;
    return SQLITE_IOERR_FSYNC;
  }
  return real(f)->pMethods->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

// Version 3 of the method table, so SQLite also uses the shared-memory (WAL) and memory-mapped
// fetch methods, all passed through.
const sqlite3_io_methods kMethods = {
    3,           x_close,     x_read,         x_write,       x_truncate,       x_sync,
    x_file_size, x_lock,      x_unlock,       x_check_reserved, x_file_control, x_sector_size,
    x_device,    x_shm_map,   x_shm_lock,     x_shm_barrier, x_shm_unmap,      x_fetch,
    x_unfetch};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  FaultyFile* faulty = of(file);
  // Cleared first. SQLite calls close on a file whose pMethods is non-null even after a failed
  // open, so a file the real system did not open must show null here.
  faulty->base.pMethods = nullptr;
  int rc = real_vfs->xOpen(real_vfs, name, faulty->real(), flags, out_flags);
  // A file the real system opened is closed through our methods.
  if (faulty->real()->pMethods != nullptr) faulty->base.pMethods = &kMethods;
  return rc;
}

}  // namespace

void FaultyDisk::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    faulty_vfs = *real_vfs;
    faulty_vfs.zName = "zembrit-faulty-disk";
    faulty_vfs.pNext = nullptr;
    // Each open file SQLite allocates must hold our header and the real system's file object
    // together.
    faulty_vfs.szOsFile = static_cast<int>(sizeof(FaultyFile)) + real_vfs->szOsFile;
    faulty_vfs.xOpen = x_open;
    // The 1 makes this the default, so connections that name no file system use it.
    sqlite3_vfs_register(&faulty_vfs, 1);
  });
}

// The conditional picks which flag to set; the destructor clears the same one. Two live Faults of
// one kind share a flag, and the first destroyed switches it off.
FaultyDisk::Fault::Fault(Kind kind) : kind_(kind) {
  (kind_ == Kind::Full ? disk_full : syncs_fail) = true;
}
FaultyDisk::Fault::~Fault() { (kind_ == Kind::Full ? disk_full : syncs_fail) = false; }

int FaultyDisk::failed_syncs() { return failed_sync_count; }
int FaultyDisk::failed_writes() { return failed_write_count; }

}  // namespace zembrit::testing
