#include "pdf/pdfium_library.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "log/log.h"
#include "pdf/embedded_pdfium.h"
#include "pdf/environment.h"
#include "pdf/library_loader.h"
#include "pdf/log_target.h"

namespace zembrit::pdf {
namespace {

namespace fs = std::filesystem;

std::mutex g_app_dir_mutex;
std::optional<fs::path> g_app_dir;
std::atomic<bool> g_extraction_attempted{false};
std::once_flag g_extraction_once;

// Whether the file system reports anything (file or folder) at the path.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// `Some("...")` with quotes, backslashes and control characters escaped.
std::string debug_form(const std::optional<fs::path>& path) {
  if (!path) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : path->string()) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

std::string system_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Writes `data` (the embedded library, part of the program file's read-only mapping) to `fd` in
// pieces, and lets go of each piece's pages once written: reading them makes them resident, and
// they would otherwise stay in the program's memory for as long as it runs (about 43 MiB that
// nothing reads again). The pages are file-backed and never written, so the system reads them
// again from the program file should anything touch them.
std::error_code write_and_let_go(int fd, std::span<const std::uint8_t> data) {
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data.data());
  // Only whole pages of the library are let go of, never a page it shares with other data.
  std::uintptr_t released = (begin + page - 1) / page * page;
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t piece = std::min(kPiece, data.size() - done);
    const ssize_t n = ::write(fd, data.data() + done, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    if (n == 0) return std::make_error_code(std::errc::no_space_on_device);
    done += static_cast<std::size_t>(n);
    const std::uintptr_t whole = (begin + done) / page * page;
    if (whole > released) {
      ::madvise(reinterpret_cast<void*>(released), whole - released, MADV_DONTNEED);
      released = whole;
    }
  }
  return {};
}

// Writes the embedded library to `candidate` unless a loadable library is already there. The
// file is written beside the target and then renamed over it, so that a process that has the
// old file mapped keeps a valid copy.
void write_pdfium_library(const fs::path& candidate) {
  if (path_exists(candidate)) {
    log::debug(kTarget, "PDFium library already exists at: {}", candidate.string());
    auto loaded = LoadedLibrary::load(candidate);
    if (loaded) return;
    log::debug(kTarget, "Existing PDFium library found but not accessible: {}",
               loaded.error().message);
  }
  log::debug(kTarget, "Extracting embedded PDFium library to: {}", candidate.string());
  const auto data = embedded_pdfium_library();
  if (data.empty()) {
    log::debug(kTarget, "No embedded PDFium library data available");
    return;
  }
  fs::path temporary = candidate;
  temporary += fmt::format(".tmp-{}", ::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    log::debug(kTarget, "Failed to create PDFium library file: {}",
               system_error_text(std::error_code(errno, std::generic_category())));
    return;
  }
  const std::error_code write_error = write_and_let_go(fd, data);
  const bool closed = ::close(fd) == 0;
  std::error_code ec;
  if (write_error || !closed) {
    const std::error_code error = write_error ? write_error : std::error_code(errno, std::generic_category());
    fs::remove(temporary, ec);
    log::debug(kTarget, "Failed to write PDFium library: {}", system_error_text(error));
    return;
  }
  fs::rename(temporary, candidate, ec);
  if (ec) {
    fs::remove(temporary, ec);
    log::debug(kTarget, "Failed to write PDFium library: {}", system_error_text(ec));
    return;
  }
  log::debug(kTarget, "Successfully extracted PDFium library");
}

}  // namespace

void set_app_dir(const fs::path& app_dir) {
  std::lock_guard lock(g_app_dir_mutex);
  g_app_dir = app_dir;
  log::debug(kTarget, "Set PDFium app directory to: {}", debug_form(g_app_dir));
}

Result<fs::path> find_pdfium_library() {
  if (const auto from_env = unicode_env("ZEMBRIT_PDFIUM_PATH")) {
    fs::path path(*from_env);
    if (path_exists(path)) {
      log::debug(kTarget, "Using PDFium library from ZEMBRIT_PDFIUM_PATH: {}", path.string());
      return path;
    }
  }

  std::optional<fs::path> app_dir;
  {
    std::lock_guard lock(g_app_dir_mutex);
    app_dir = g_app_dir;
  }
  fs::path candidate;
  if (app_dir) {
    const fs::path lib_dir = *app_dir / "lib";
    if (!path_exists(lib_dir)) {
      log::debug(kTarget, "Creating lib directory at: {}", lib_dir.string());
      std::error_code ec;
      fs::create_directories(lib_dir, ec);
      if (ec) log::debug(kTarget, "Failed to create lib directory: {}", system_error_text(ec));
    }
    candidate = lib_dir / kPdfiumLibraryName;
  } else {
    log::debug(kTarget, "No app_dir set, falling back to executable directory");
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return failf("Failed to get executable path: {}", system_error_text(ec));
    if (!exe.has_parent_path()) return fail("Failed to get executable directory");
    candidate = exe.parent_path() / kPdfiumLibraryName;
  }

  if (g_extraction_attempted.exchange(true) && !path_exists(candidate)) {
    log::debug(kTarget, "Already attempted extraction and file doesn't exist, skipping");
    return failf("PDFium library not available at {}", candidate.string());
  }
  std::call_once(g_extraction_once, [&] { write_pdfium_library(candidate); });

  if (path_exists(candidate)) {
    log::debug(kTarget, "Using PDFium library at: {}", candidate.string());
    return candidate;
  }
  return failf("Failed to extract PDFium library to {}", candidate.string());
}

bool is_pdfium_available() {
  log::debug(kTarget, "Checking if PDFium library is available");
  const auto verified = [&]() -> bool {
    auto path = find_pdfium_library();
    if (!path) {
      log::debug(kTarget, "Failed to extract PDFium library: {}", path.error().message);
      return false;
    }
    log::debug(kTarget, "Attempting to load PDFium from: {}", path->string());
    auto library = LoadedLibrary::load(*path);
    if (!library) {
      log::debug(kTarget, "Failed to load PDFium library from {}: {}", path->string(),
                 library.error().message);
      if (const long code = library.error().code) {
        log::debug(kTarget, "Error code: {}", code);
        if (code == kErrorProcNotFound) {
          log::debug(kTarget,
                     "Error code 127 indicates missing dependencies. Please check required "
                     "dependencies.");
        } else if (code == kErrorBadExeFormat) {
          log::debug(kTarget,
                     "Error code 193 indicates architecture mismatch. Make sure you're using the "
                     "correct 32/64-bit version.");
        }
      }
      return false;
    }
    auto init = library->symbol("FPDF_InitLibrary");
    if (!init) {
      log::debug(kTarget, "PDFium library loaded but could not find FPDF_InitLibrary function: {}",
                 init.error().message);
      return false;
    }
    log::debug(kTarget, "Successfully verified PDFium library - FPDF_InitLibrary function found");
    return true;
  }();
  if (!verified) log::debug(kTarget, "PDFium library is not available");
  return verified;
}

}  // namespace zembrit::pdf
