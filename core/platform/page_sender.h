#pragma once
// The page sender of the raster device (raster_device.h): a document's PWG raster stream to its
// CUPS job, written on a thread of its own from the pages the device hands over, and the memory
// of the pages' compressed parts, kept from page to page and document to document.

#include <cups/raster.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/job_memory.h"
#include "log/log.h"
#include "platform/log_target.h"

namespace zembrit::platform::raster_pages {

// A page is compressed in at most this many parts, taken one at a time by whichever thread is
// free: with parts smaller than a thread's share, no thread waits long for the last one.
constexpr size_t kParts = 8;

// The memory of compressed pages that ended with their document, kept for the next document's
// pages (two pages' parts: the one drawn and the one sent) until memory kept for the next job goes
// back. Each part's memory is kept for the same part of a later page: a page compressed in one
// part has its memory in the first. Never destroyed: a document may still end while the process
// exits.
// Nothing is kept when job memory takes no further holder (there would be no hand-back).
struct KeptParts {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> parts[kParts];
  size_t pages = 2;  // pages kept at most

  static KeptParts& get() {
    static auto* kept = [] {
      auto* k = new KeptParts;
      auto added = job_memory::on_release([] {
        KeptParts& k = get();
        std::lock_guard lock(k.mutex);
        for (auto& kept : k.parts) kept.clear();
      });
      if (!added) {
        log::warn(kTarget, "Compressed pages are not kept for the next job: {}", added.error().message);
        k->pages = 0;
      }
      return k;
    }();
    return *kept;
  }
};

// A page's compressed pixels as the parts of it compressed apart, in page order: its stream is
// their bytes one after the other, so they go out part by part instead of being copied into one.
// A new one takes the memory of kept parts; released or destroyed, it keeps its parts' memory.
struct EncodedPage {
  std::vector<uint8_t> parts[kParts];

  EncodedPage() {
    KeptParts& kept = KeptParts::get();
    std::lock_guard lock(kept.mutex);
    for (size_t k = 0; k < kParts; ++k) {
      if (kept.parts[k].empty()) continue;
      parts[k] = std::move(kept.parts[k].back());
      kept.parts[k].pop_back();
    }
  }
  EncodedPage(EncodedPage&&) = default;
  EncodedPage& operator=(EncodedPage&&) = default;
  ~EncodedPage() { release(); }

  void clear() {
    for (auto& part : parts) part.clear();
  }
  void release() {
    KeptParts& kept = KeptParts::get();
    std::lock_guard lock(kept.mutex);
    for (size_t k = 0; k < kParts; ++k) {
      if (parts[k].capacity() > 0 && kept.parts[k].size() < kept.pages) {
        parts[k].clear();
        kept.parts[k].push_back(std::move(parts[k]));
      } else {
        std::vector<uint8_t>().swap(parts[k]);
      }
    }
  }
  // Puts the whole page into the first part.
  void join() {
    for (size_t k = 1; k < kParts; ++k) {
      parts[0].insert(parts[0].end(), parts[k].begin(), parts[k].end());
      parts[k].clear();
    }
  }
};

// One finished page on its way to the queue: its header and compressed pixels.
struct OutgoingPage {
  cups_page_header2_t header{};
  EncodedPage encoded;
};

// Sends a document to the queue on a thread of its own: it opens the job's document stream as
// soon as it is made (while the first page is drawn), then writes the finished pages in order as
// they are handed over, so that the next page is drawn and compressed while one is sent. It holds
// one page at a time: handing over the next one waits until the one before is written. The first
// failure stops the sending and is kept.
class PageSender {
 public:
  PageSender(http_t* http, std::string queue, int job_id, std::string doc_name);
  // Stops the thread and ends the raster stream.
  ~PageSender();
  PageSender(const PageSender&) = delete;
  PageSender& operator=(const PageSender&) = delete;

  // Hands `page` over, once the page before is written; `page` gets back the memory of a page
  // already written, for the next drawing. The failure of an earlier page, or 0.
  uint32_t send(OutgoingPage& page);
  // The first failure known so far, or 0; waits for nothing.
  uint32_t failure();
  // Waits until the stream is open and every page handed over is written; the first failure, or 0.
  uint32_t finish();
  // Pages handed over so far.
  size_t pages();
 private:
  // Ends the thread once what it is doing is done; a page still waiting is not written.
  void stop();
  // Ends the raster stream, once stopped; the document itself is finished by the caller.
  void close();
  uint32_t open();
  uint32_t write(OutgoingPage& page);
  void run();

  http_t* http_;
  std::string queue_;
  int job_id_;
  std::string doc_name_;
  cups_raster_t* raster_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  OutgoingPage outgoing_;  // the page being written, while busy_
  bool busy_ = false;      // opening the stream or writing outgoing_
  bool stopping_ = false;
  size_t pages_ = 0;
  uint32_t failure_ = 0;
  std::thread thread_;
};

}  // namespace zembrit::platform::raster_pages
