/*
 * Runs the handshake behind PageSender. The constructor starts a thread that opens the document
 * stream; send then hands it one page at a time through outgoing_. busy_, guarded by mutex_ and
 * signalled through changed_, is true while the stream opens or a page is written, and send and
 * finish wait for it to clear. Without a thread, open and write run on the caller's.
 */
#include "platform/page_sender.h"

#include <system_error>

#include "platform/cups_queue.h"
#include "platform/win32_error.h"

namespace zembrit::platform::raster_pages {
namespace {

// The raster's output callback: all of `length` counts as written, or -1 when libcups does not
// answer HTTP_STATUS_CONTINUE.
ssize_t write_raster(void* ctx, unsigned char* buffer, size_t length) {
  auto* http = static_cast<http_t*>(ctx);
  if (cups_library().cupsWriteRequestData(http, reinterpret_cast<const char*>(buffer), length) != HTTP_STATUS_CONTINUE) return -1;
  return static_cast<ssize_t>(length);
}

}  // namespace

PageSender::PageSender(http_t* http, std::string queue, int job_id, std::string doc_name)
    : http_(http), queue_(std::move(queue)), job_id_(job_id), doc_name_(std::move(doc_name)) {
  // Set before the thread starts, so a send made at once waits until open() is done.
  busy_ = true;  // opening the stream
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the stream is opened here, and pages are written as they are
    // handed over.
    failure_ = open();
    busy_ = false;
  }
}

PageSender::~PageSender() {
  stop();
  close();
}

uint32_t PageSender::send(OutgoingPage& page) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  if (failure_) return failure_;
  // The swap hands the caller the page written last time, whose parts are then cleared but keep
  // their memory.
  std::swap(outgoing_, page);
  page.encoded.clear();
  ++pages_;
  // No thread: this page is written here, and its own failure is returned, not an earlier one's.
  if (!thread_.joinable()) {
    lock.unlock();
    const uint32_t failed = write(outgoing_);
    lock.lock();
    failure_ = failed;
    return failure_;
  }
  busy_ = true;
  changed_.notify_all();
  return 0;
}

uint32_t PageSender::failure() {
  std::lock_guard lock(mutex_);
  return failure_;
}

uint32_t PageSender::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  return failure_;
}

size_t PageSender::pages() {
  std::lock_guard lock(mutex_);
  return pages_;
}

void PageSender::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PageSender::close() {
  if (raster_) cups_library().cupsRasterClose(raster_);
  raster_ = nullptr;
}

uint32_t PageSender::open() {
  if (cups_library().cupsStartDocument(http_, queue_.c_str(), job_id_, doc_name_.c_str(), "image/pwg-raster", 1) !=
      HTTP_STATUS_CONTINUE) {
    return cups_queue::last_win32_error(kErrorWriteFault);  // libcups keeps its last error per thread
  }
  raster_ = cups_library().cupsRasterOpenIO(write_raster, http_, CUPS_RASTER_WRITE_PWG);
  return raster_ ? 0 : kErrorWriteFault;
}

uint32_t PageSender::write(OutgoingPage& page) {
  if (!cups_library().cupsRasterWriteHeader2(raster_, &page.header)) return kErrorWriteFault;
  // The header went out through write_raster at once; the compressed pixels follow it.
  for (const auto& part : page.encoded.parts) {
    if (part.empty()) continue;
    if (cups_library().cupsWriteRequestData(http_, reinterpret_cast<const char*>(part.data()), part.size()) !=
        HTTP_STATUS_CONTINUE) {
      return cups_queue::last_win32_error(kErrorWriteFault);
    }
  }
  return 0;
}

void PageSender::run() {
  const uint32_t opened = open();
  std::unique_lock lock(mutex_);
  failure_ = opened;
  busy_ = false;
  changed_.notify_all();
  while (true) {
    changed_.wait(lock, [&] { return busy_ || stopping_; });
    // stopping_ is checked before busy_ is acted on, so a page handed over but not yet taken is
    // dropped.
    if (stopping_) return;
    lock.unlock();
    // After a failure, pages still clear busy_ without being written, and each later send returns
    // that first failure.
    const uint32_t failed = failure_ ? failure_ : write(outgoing_);
    lock.lock();
    failure_ = failed;
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace zembrit::platform::raster_pages
