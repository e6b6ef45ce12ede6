#include "platform/raster_device.h"

#include <cups/raster.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/helper_threads.h"
#include "base/job_memory.h"
#include "log/log.h"
#include "platform/cups_queue.h"
#include "platform/log_target.h"
#include "platform/page_sender.h"
#include "platform/pwg_pixels.h"
#include "platform/wide_string.h"
#include "platform/win32_error.h"

namespace zembrit::platform {

using cups_queue::Http;
using raster_pages::EncodedPage;
using raster_pages::kParts;
using raster_pages::OutgoingPage;
using raster_pages::PageSender;

namespace {

// Page memory that is not cleared when it grows (every page is whitened or drawn over anyway),
// kept from page to page.
struct PageBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  size_t capacity = 0;

  void resize(size_t n) {
    if (n > capacity) {
      bytes.reset();
      capacity = 0;
      bytes = std::make_unique_for_overwrite<uint8_t[]>(n);
      capacity = n;
    }
    size = n;
  }
  void release() {
    bytes.reset();
    size = capacity = 0;
  }
  uint8_t* data() { return bytes.get(); }
};

// Reserves room for `bytes`; new room is asked for in huge pages before it is first touched:
// faulting in fresh memory 4 KiB at a time costs more than compressing the page.
void reserve_in_huge_pages(std::vector<uint8_t>& v, size_t bytes) {
  constexpr size_t kHugePage = size_t{2} << 20;
  if (bytes <= v.capacity()) return;
  v.reserve(bytes);
  const auto begin = reinterpret_cast<uintptr_t>(v.data());
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + v.capacity()) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Processors this process may run on.
size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct CupsGdi::Device {
  std::string queue;
  // The queue as the spooler described it when the device context was made: settings applied
  // later are worked out from it without asking again (two requests, each waiting on the spooler).
  // The description is kept for the queue's next device context.
  cups_queue::Description description;
  QueueCapabilities caps;
  DevMode settings;
  PageSetup page;
  Http http;
  bool in_doc = false;
  bool in_page = false;
  std::string doc_name;
  int job_id = 0;  // the job made by StartDoc
  uint32_t failure = 0;  // first failure while sending the document
  PageBuffer pixels;            // the page being drawn, once it has to be held whole
  bool blank = false;           // the page is white, but not yet written so
  bool direct = false;          // the page is complete in `encoded`; `pixels` is not in use
  EncodedPage encoded;          // the page's compressed pixels
  // A page drawn band by band from the top, straight into `encoded` (its first part): the lines
  // before `open_rows` are written, the last of them held by `open_writer` for its repeat count.
  std::unique_ptr<PwgLineWriter> open_writer;
  int64_t open_rows = 0;
  std::vector<uint8_t> white;  // a white line
  std::unique_ptr<PageSender> sender;  // the job's document stream, from StartDoc
  int bytes_per_pixel = 3;

  ~Device() { cups_queue::keep(queue, std::move(description)); }

  cups_dinfo_t* info() const { return description.info.get(); }
  // The copies the queue makes of the document, and whether collated (dmCopies, dmCollate).
  int copies() const { return std::max<int>(1, settings.dmCopies); }
  bool collated() const { return copies() > 1 && settings.dmCollate == kDmCollateTrue; }
  int stride() const { return page.physical_width() * bytes_per_pixel; }

  // Applies `settings` and works out the page from the queue's margins.
  void configure(const DevMode& next) {
    if (!http) http = cups_queue::connect();
    settings = next;
    page = cups_queue::page_for(http.get(), description.dest.get(), info(), caps, settings);
  }

  // Ends a page drawn band by band: white lines to its foot.
  void close_bands() {
    if (!open_writer) return;
    open_writer->add_copies(white.data(), static_cast<size_t>(page.physical_height() - open_rows));
    open_writer->finish();
    open_writer.reset();
  }

  void abandon() {
    open_writer.reset();
    sender.reset();
    if (job_id > 0) {
      http.reset();  // breaks off the document being sent
      if (Http again = cups_queue::connect()) cups_library().cupsCancelJob2(again.get(), queue.c_str(), job_id, 0);
    }
    job_id = 0;
    in_doc = in_page = false;
    pixels.release();
    encoded.release();
  }
};

namespace {

const char* sides_keyword(int duplex) {
  return duplex == kDmDupVertical     ? "two-sided-long-edge"
         : duplex == kDmDupHorizontal ? "two-sided-short-edge"
                                      : "one-sided";
}

// Pages of at least this many lines are compressed in parts, the further ones on helper threads.
constexpr size_t kSplitLines = 256;

// Byte offsets of red, green and blue in a source pixel.
struct Channels {
  int red = 2, green = 1, blue = 0;
};

// The byte a BI_BITFIELDS mask selects, or -1 when it is not one whole byte of the pixel.
int mask_byte(uint32_t mask) {
  for (int i = 0; i < 4; ++i) {
    if (mask == 0xFFu << (8 * i)) return i;
  }
  return -1;
}

// One row of nearest samples: source pixels of kIn bytes at `columns` to R, G, B or to grey by
// the BT.601 weights. B, G, R order (kRedFirst false) or R, G, B order. `contiguous`: the columns
// follow each other one by one (the image is drawn at its own width).
template <int kIn, int kOut, bool kRedFirst>
void sample_row(const uint8_t* __restrict src, const std::vector<int>& columns, bool contiguous,
                uint8_t* __restrict out) {
  constexpr int r = kRedFirst ? 0 : 2, b = 2 - r;
  const int* column = columns.data();
  size_t count = columns.size();
  if constexpr (kIn == 3 && kOut == 3 && kRedFirst) {
    if (contiguous && count > 0) {
      std::memcpy(out, src + static_cast<size_t>(column[0]) * 3, count * 3);
      return;
    }
  }
  if constexpr (kOut == 3) {
    // Whole 4-byte loads and stores, 3 bytes apart: each store's fourth byte is overwritten by
    // the next pixel. The row's last pixel is read and written byte by byte (a 4-byte load could
    // reach past the end of the source).
    if (count == 0) return;
    --count;
    for (size_t i = 0; i < count; ++i, out += 3) {
      uint32_t v;
      std::memcpy(&v, src + static_cast<size_t>(column[i]) * kIn, 4);
      if constexpr (!kRedFirst) v = __builtin_bswap32(v) >> 8;  // B, G, R, X to R, G, B
      std::memcpy(out, &v, 4);
    }
    column += count;
    count = 1;
  }
  for (size_t i = 0; i < count; ++i, out += kOut) {
    const uint8_t* p = src + static_cast<size_t>(column[i]) * kIn;
    if constexpr (kOut == 3) {
      out[0] = p[r];
      out[1] = p[1];
      out[2] = p[b];
    } else {
      out[0] = static_cast<uint8_t>((p[r] * 299 + p[1] * 587 + p[b] * 114 + 500) / 1000);
    }
  }
}

// Any other byte layout (BI_BITFIELDS masks in some other order).
template <int kOut>
void sample_row_any(const uint8_t* __restrict src, const std::vector<int>& columns, int bytes_per_pixel, Channels c,
                    uint8_t* __restrict out) {
  for (int column : columns) {
    const uint8_t* p = src + static_cast<size_t>(column) * bytes_per_pixel;
    if constexpr (kOut == 3) {
      out[0] = p[c.red];
      out[1] = p[c.green];
      out[2] = p[c.blue];
    } else {
      out[0] = static_cast<uint8_t>((p[c.red] * 299 + p[c.green] * 587 + p[c.blue] * 114 + 500) / 1000);
    }
    out += kOut;
  }
}

// A row in the source's layout: 24 or 32 bits with the colours where `c` says.
template <int kOut>
void sample_row_as(const uint8_t* src, const std::vector<int>& columns, bool contiguous, int bytes_per_pixel,
                   Channels c, uint8_t* out) {
  const bool bgr = c.red == 2 && c.green == 1 && c.blue == 0;
  const bool rgb = c.red == 0 && c.green == 1 && c.blue == 2;
  if (bytes_per_pixel == 3 && bgr) {
    sample_row<3, kOut, false>(src, columns, contiguous, out);
  } else if (bytes_per_pixel == 3 && rgb) {
    sample_row<3, kOut, true>(src, columns, contiguous, out);
  } else if (bytes_per_pixel == 4 && bgr) {
    sample_row<4, kOut, false>(src, columns, contiguous, out);
  } else if (bytes_per_pixel == 4 && rgb) {
    sample_row<4, kOut, true>(src, columns, contiguous, out);
  } else {
    sample_row_any<kOut>(src, columns, bytes_per_pixel, c, out);
  }
}

std::optional<std::string> narrow(std::optional<std::u16string_view> s) {
  if (!s) return std::nullopt;
  auto utf8 = from_utf16(*s);
  if (!utf8) return std::string();  // not a name any queue has
  return *utf8;
}

}  // namespace

CupsGdi::CupsGdi() = default;
CupsGdi::~CupsGdi() {
  for (auto& [dc, device] : devices_) device->abandon();
}

std::shared_ptr<CupsGdi::Device> CupsGdi::find(DeviceContext dc) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(dc);
  if (it == devices_.end()) {
    set_last_error(kErrorInvalidHandle);
    return nullptr;
  }
  return it->second;
}

DeviceContext CupsGdi::create(const std::string& queue, const DevMode* init) {
  auto device = std::make_shared<Device>();
  device->queue = queue;
  device->http = cups_queue::connect();
  // One request when the queue's description is kept and still holds: the queue is not looked up.
  cups_queue::Description description = cups_queue::describe(device->http.get(), queue);
  if (!description.info) return 0;
  cups_dest_t* dest = description.dest.get();
  cups_dinfo_t* info = description.info.get();
  QueueCapabilities caps = cups_queue::capabilities(device->http.get(), dest, info);
  DevMode settings = default_devmode(caps, to_utf16(queue));
  if (init) {
    if (init->dmSize != kDevModeSize) {
      set_last_error(kErrorInvalidParameter);
      return 0;
    }
    settings = merge_devmode(caps, settings, *init);
  }
  device->caps = caps;
  device->settings = settings;
  device->page = cups_queue::page_for(device->http.get(), dest, info, caps, settings);
  device->description = std::move(description);
  std::lock_guard lock(mutex_);
  DeviceContext dc = next_++;
  devices_[dc] = std::move(device);
  set_last_error(0);
  return dc;
}

DeviceContext CupsGdi::create_dc(std::optional<std::u16string_view> driver, std::optional<std::u16string_view> device,
                                 std::optional<std::u16string_view> output, const DevMode* init) {
  if (output) {
    set_last_error(kErrorNotSupported);
    return 0;
  }
  auto name = narrow(device ? device : driver);
  if (!name) {
    set_last_error(kErrorInvalidPrinterName);
    return 0;
  }
  return create(*name, init);
}

DeviceContext CupsGdi::create_dc_a(std::optional<std::string_view> driver, std::optional<std::string_view> device,
                                   std::optional<std::string_view> output, const DevMode* init) {
  if (output) {
    set_last_error(kErrorNotSupported);
    return 0;
  }
  auto name = device ? device : driver;
  if (!name) {
    set_last_error(kErrorInvalidPrinterName);
    return 0;
  }
  return create(std::string(*name), init);
}

DeviceContext CupsGdi::reset_dc(DeviceContext dc, const DevMode& devmode) {
  auto device = find(dc);
  if (!device) return 0;
  if (devmode.dmSize != kDevModeSize || device->in_page) {
    set_last_error(kErrorInvalidParameter);
    return 0;
  }
  // The connection is the page sender's while it writes.
  if (device->sender) {
    if (const uint32_t unsent = device->sender->finish(); unsent && !device->failure) device->failure = unsent;
  }
  device->configure(merge_devmode(device->caps, device->settings, devmode));
  set_last_error(0);
  return dc;
}

int CupsGdi::get_device_caps(DeviceContext dc, int index) {
  auto device = find(dc);
  if (!device) return 0;
  set_last_error(0);
  return device->page.device_caps(index);
}

int CupsGdi::device_capabilities(DeviceContext dc, uint16_t capability) {
  auto device = find(dc);
  if (!device) return -1;
  set_last_error(0);
  if (capability == kDcCopies) return std::max(1, device->caps.max_copies);
  if (capability == kDcCollate) return device->caps.collate ? 1 : 0;
  return -1;
}

int CupsGdi::start_doc(DeviceContext dc, const DocInfo& doc) {
  auto device = find(dc);
  if (!device) return kSpError;
  if (device->in_doc) {
    set_last_error(kErrorInvalidPrinterState);
    return kSpError;
  }
  if (doc.lpszOutput) {
    set_last_error(kErrorNotSupported);
    return kSpError;
  }
  device->doc_name = "Untitled";
  if (doc.lpszDocName) {
    std::u16string cleaned = *doc.lpszDocName;
    if (!from_utf16(cleaned)) {
      for (char16_t& c : cleaned) c = c >= 0xD800 && c <= 0xDFFF ? u'\uFFFD' : c;
    }
    device->doc_name = from_utf16(cleaned).value_or("Untitled");
  }
  // The job is made now: the queue must be there and take jobs. Its document stream is opened
  // on the page sender's thread while the first page is drawn.
  if (!device->http) device->http = cups_queue::connect();
  if (!device->http) {
    set_last_error(kErrorServerUnavailable);
    return kSpError;
  }
  const PageSetup& page = device->page;
  cups_option_t* options = nullptr;
  int count = 0;
  count = cups_library().cupsAddOption("print-color-mode", page.color ? "color" : "monochrome", count, &options);
  count = cups_library().cupsAddOption("sides", sides_keyword(page.duplex), count, &options);
  // Copies the queue makes from the pages drawn once, as the settings ask (within what the queue
  // takes: merging the settings kept the count within it).
  const int copies = device->copies();
  if (copies > 1) {
    const std::string count_text = std::to_string(copies);
    count = cups_library().cupsAddOption("copies", count_text.c_str(), count, &options);
    count = cups_library().cupsAddOption("multiple-document-handling",
                          device->collated() ? "separate-documents-collated-copies"
                                             : "separate-documents-uncollated-copies",
                          count, &options);
  }
  // Made from the queue's description taken with the device context: cupsCreateJob would ask the
  // spooler for it twice more before creating the job.
  int job = 0;
  const ipp_status_t created = cups_library().cupsCreateDestJob(device->http.get(), device->description.dest.get(), device->info(), &job,
                                                 device->doc_name.c_str(), count, options);
  cups_library().cupsFreeOptions(count, options);
  if (created > IPP_STATUS_OK_CONFLICTING || job <= 0) {
    set_last_error(cups_queue::last_win32_error(kErrorGenFailure));
    return kSpError;
  }
  device->job_id = job;
  device->sender = std::make_unique<PageSender>(device->http.get(), device->queue, job, device->doc_name);
  device->in_doc = true;
  device->failure = 0;
  std::lock_guard lock(mutex_);
  set_last_error(0);
  return next_doc_++;
}

int CupsGdi::start_page(DeviceContext dc) {
  auto device = find(dc);
  if (!device) return kSpError;
  if (!device->in_doc || device->in_page) {
    set_last_error(device->in_doc ? kErrorInvalidParameter : kErrorSplNoStartdoc);
    return kSpError;
  }
  // The page before is still being sent while this one is drawn: a page that failed to go out
  // fails the pages after it from the moment it is known, and EndDoc in any case.
  if (const uint32_t unsent = device->sender->failure(); unsent && !device->failure) device->failure = unsent;
  if (device->failure) {
    set_last_error(device->failure);
    return kSpError;
  }
  device->bytes_per_pixel = device->page.color ? 3 : 1;
  // The page memory is taken when a second drawing needs the first one's pixels: a page drawn
  // once (as every printed document page is) goes straight into its compressed form.
  device->blank = true;
  device->direct = false;
  device->open_writer.reset();
  device->encoded.clear();
  device->in_page = true;
  set_last_error(0);
  return 1;
}

int CupsGdi::stretch_dib_bits(DeviceContext dc, int x_dest, int y_dest, int dest_width, int dest_height, int x_src,
                              int y_src, int src_width, int src_height, std::span<const uint8_t> bits,
                              const BitmapInfo& info, uint32_t usage, uint32_t rop) {
  auto device = find(dc);
  if (!device) return 0;
  const auto& h = info.bmiHeader;
  const int bpp = h.biBitCount / 8;
  Channels channels;
  // Colour masks for 32-bit pixels, as GDI takes them, and (beyond GDI) for 24-bit ones, so that
  // an R, G, B page needs no pass to turn it into B, G, R.
  const bool bitfields = h.biCompression == kBiBitfields && (h.biBitCount == 32 || h.biBitCount == 24);
  if (bitfields) {
    channels = {mask_byte(info.bmiColors[0]), mask_byte(info.bmiColors[1]), mask_byte(info.bmiColors[2])};
    if (std::max({channels.red, channels.green, channels.blue}) >= bpp) channels.red = -1;
  }
  if (!device->in_page || usage != kDibRgbColors || rop != kSrcCopy ||
      (h.biCompression != kBiRgb && !bitfields) || channels.red < 0 || channels.green < 0 || channels.blue < 0 ||
      channels.red == channels.green || channels.green == channels.blue || channels.red == channels.blue ||
      (h.biBitCount != 32 && h.biBitCount != 24) || h.biWidth <= 0 || h.biHeight == 0 || dest_width <= 0 ||
      dest_height <= 0 || src_width <= 0 || src_height <= 0 || x_src < 0 || y_src < 0) {
    set_last_error(kErrorInvalidParameter);
    return 0;
  }
  const int64_t rows = h.biHeight < 0 ? -static_cast<int64_t>(h.biHeight) : h.biHeight;
  const int64_t src_stride = ((static_cast<int64_t>(h.biWidth) * h.biBitCount + 31) / 32) * 4;
  if (static_cast<int64_t>(x_src) + src_width > h.biWidth || static_cast<int64_t>(y_src) + src_height > rows ||
      static_cast<int64_t>(bits.size()) < src_stride * rows) {
    set_last_error(kErrorInvalidParameter);
    return 0;
  }
  const PageSetup& page = device->page;
  const int width = page.physical_width();
  // The drawing surface is the printable area; its origin is the physical offset.
  const int64_t left = page.offset_x(), top = page.offset_y();
  const int64_t right = std::min<int64_t>(width, left + page.printable_width());
  const int64_t bottom = std::min<int64_t>(page.physical_height(), top + page.printable_height());
  const int out_bpp = device->bytes_per_pixel;
  const size_t stride = static_cast<size_t>(device->stride());
  // Source column of each destination column (nearest sample at the pixel centre).
  std::vector<int> columns;
  int64_t first_x = std::max<int64_t>(left + x_dest, left), last_x = std::min<int64_t>(left + x_dest + dest_width, right);
  for (int64_t px = first_x; px < last_x; ++px) {
    int64_t dx = px - left - x_dest;
    columns.push_back(x_src + static_cast<int>(((2 * dx + 1) * src_width) / (2 * static_cast<int64_t>(dest_width))));
  }
  int64_t first_y = std::max<int64_t>(top + y_dest, top), last_y = std::min<int64_t>(top + y_dest + dest_height, bottom);
  if (first_x >= last_x) first_y = last_y;  // nothing to draw
  auto source_row = [&](int64_t py) {
    int64_t dy = py - top - y_dest;
    int64_t sy = y_src + ((2 * dy + 1) * src_height) / (2 * static_cast<int64_t>(dest_height));
    int64_t row = h.biHeight < 0 ? sy : rows - 1 - sy;
    return bits.data() + row * src_stride;
  };
  bool contiguous = true;
  for (size_t i = 1; i < columns.size() && contiguous; ++i) contiguous = columns[i] == columns[i - 1] + 1;
  // R, G, B rows drawn 1:1 in colour are the page's lines as they are between the margins.
  const bool direct_rows = contiguous && !columns.empty() && out_bpp == 3 && bpp == 3 && channels.red == 0 &&
                           channels.green == 1 && channels.blue == 2;
  auto sample = [&](const uint8_t* src, uint8_t* out) {
    if (out_bpp == 3) {
      sample_row_as<3>(src, columns, contiguous, bpp, channels, out);
    } else {
      sample_row_as<1>(src, columns, contiguous, bpp, channels, out);
    }
  };
  const size_t height = static_cast<size_t>(page.physical_height());
  // The drawn lines [from, to) added to `writer`: sampled straight into its line, or (R, G, B rows
  // drawn 1:1) compressed from the source.
  auto add_drawn = [&](PwgLineWriter& writer, int64_t from, int64_t to) {
    for (int64_t py = from; py < to; ++py) {
      if (direct_rows) {
        writer.add_middle(source_row(py) + static_cast<size_t>(columns[0]) * 3, static_cast<size_t>(first_x) * 3,
                          columns.size() * 3);
      } else {
        sample(source_row(py), writer.next_line() + first_x * out_bpp);
        writer.add_next();
      }
    }
  };
  // A band of a page drawn from the top: its lines are added to those written before, the white
  // ones between included, and the page stays open for the next band below.
  auto add_band = [&] {
    PwgLineWriter& writer = *device->open_writer;
    writer.use_fill(device->white.data());  // this band's columns may be others
    writer.add_copies(device->white.data(), static_cast<size_t>(first_y - device->open_rows));
    add_drawn(writer, first_y, last_y);
    writer.keep_held();  // the caller's pixels may go once this returns
    device->open_rows = last_y;
  };
  if (device->open_writer) {
    // A further band: below the ones before, it is added to them; anything else is drawn over
    // the page whole (below).
    if (first_y >= last_y) {
      set_last_error(0);
      return src_height;
    }
    if (first_y >= device->open_rows) {
      try {
        add_band();
      } catch (const std::bad_alloc&) {
        set_last_error(kErrorNotEnoughMemory);
        return 0;
      }
      set_last_error(0);
      return src_height;
    }
    try {
      device->close_bands();
    } catch (const std::bad_alloc&) {
      set_last_error(kErrorNotEnoughMemory);
      return 0;
    }
  }
  if (device->blank && first_y < last_y && 2 * (last_y - first_y) < static_cast<int64_t>(height)) {
    // The first band of a page drawn band by band (less than half the page at once): its lines
    // are compressed in turn on this thread, as the next bands will be, into one part.
    try {
      device->encoded.clear();
      const size_t pixel = static_cast<size_t>(out_bpp);
      reserve_in_huge_pages(device->encoded.parts[0], height * (1 + stride / pixel * (pixel + 1)));
      device->white.assign(stride, 0xFF);
      device->open_writer = std::make_unique<PwgLineWriter>(stride, pixel, device->encoded.parts[0]);
      device->open_rows = 0;
      add_band();
    } catch (const std::bad_alloc&) {
      device->open_writer.reset();
      device->encoded.clear();
      set_last_error(kErrorNotEnoughMemory);
      return 0;
    }
    device->blank = false;
    device->direct = true;
    set_last_error(0);
    return src_height;
  }
  if (device->blank) {
    // The first drawing on a white page: each line is made and compressed in turn, in up to
    // kParts parts of the page, by this thread and helper threads.
    device->encoded.clear();
    try {
      const size_t pixel = static_cast<size_t>(out_bpp);
      const size_t largest_line = 1 + stride / pixel * (pixel + 1);
      const std::vector<uint8_t> white(stride, 0xFF);
      // Line `py` of the page: white, or sampled into `line` (sampling writes the same columns of
      // every drawn line, so the rest of `line` stays white).
      auto make_line = [&](int64_t py, std::vector<uint8_t>& line) -> const uint8_t* {
        if (py < first_y || py >= last_y) return white.data();
        sample(source_row(py), line.data() + first_x * out_bpp);
        return line.data();
      };
      auto compress = [&](int64_t from, int64_t to, std::vector<uint8_t>& out) {
        // Drawn lines are sampled straight into the writer's line; white ones are added as they are.
        PwgLineWriter writer(stride, pixel, out);
        writer.use_fill(white.data());
        const int64_t drawn_from = std::clamp(first_y, from, to), drawn_to = std::clamp(last_y, drawn_from, to);
        writer.add_copies(white.data(), static_cast<size_t>(drawn_from - from));
        add_drawn(writer, drawn_from, drawn_to);
        writer.add_copies(white.data(), static_cast<size_t>(to - drawn_to));
        writer.finish();
      };
      // Each further part starts at the first line from its share of the page on that differs
      // from the line before it: such a line always starts a new group of repeated lines, so
      // compressing the parts apart gives the bytes of one pass over the page.
      std::vector<int64_t> starts{0};
      const size_t threads = std::min(usable_processors(), kParts);
      const size_t shares = threads > 1 ? kParts : 1;
      if (height >= kSplitLines) {
        std::vector<uint8_t> a(white), b(white);
        for (size_t k = 1; k < shares; ++k) {
          int64_t py = std::max(static_cast<int64_t>(height * k / shares), starts.back() + 1);
          if (py >= static_cast<int64_t>(height)) break;
          const uint8_t* before = make_line(py - 1, a);
          for (; py < static_cast<int64_t>(height); ++py) {
            std::vector<uint8_t>& next = before == a.data() ? b : a;
            const uint8_t* current = make_line(py, next);
            if (std::memcmp(current, before, stride) != 0) break;
            before = current;
          }
          if (py >= static_cast<int64_t>(height)) break;
          starts.push_back(py);
        }
      }
      starts.push_back(static_cast<int64_t>(height));
      const size_t parts = starts.size() - 1;
      // Room for each part's largest compressed lines at once: memory that is never written costs
      // nothing, while growing step by step copies the part again into fresh memory. A page in
      // one part is given huge pages.
      for (size_t k = 0; k < parts; ++k) {
        const size_t room = static_cast<size_t>(starts[k + 1] - starts[k]) * largest_line;
        if (parts == 1) {
          reserve_in_huge_pages(device->encoded.parts[k], room);
        } else {
          device->encoded.parts[k].reserve(room);
        }
      }
      std::unique_ptr<bool[]> failed(new bool[parts]());
      std::atomic<size_t> next{0};
      auto take_parts = [&] {
        for (size_t k = next.fetch_add(1); k < parts; k = next.fetch_add(1)) {
          try {
            compress(starts[k], starts[k + 1], device->encoded.parts[k]);
          } catch (const std::bad_alloc&) {
            failed[k] = true;
          }
        }
      };
      // Helpers that find no part left (or that no helper took) return at once.
      std::vector<std::unique_ptr<helper_threads::Beside>> beside;
      for (size_t h = 1; h < std::min(threads, parts); ++h) {
        beside.push_back(std::make_unique<helper_threads::Beside>(take_parts));
      }
      take_parts();
      for (auto& helper : beside) helper->wait();
      for (size_t k = 0; k < parts; ++k) {
        if (failed[k]) throw std::bad_alloc();
      }
    } catch (const std::bad_alloc&) {
      device->encoded.clear();
      set_last_error(kErrorNotEnoughMemory);
      return 0;
    }
    device->blank = false;
    device->direct = true;
    set_last_error(0);
    return src_height;
  }
  if (device->direct) {
    // A further drawing on the page: its pixels are needed whole from now on.
    try {
      device->pixels.resize(stride * height);
    } catch (const std::bad_alloc&) {
      set_last_error(kErrorNotEnoughMemory);
      return 0;
    }
    device->encoded.join();
    if (!decode_pwg_pixels(device->encoded.parts[0], stride, height, static_cast<size_t>(out_bpp), device->pixels.data())) {
      set_last_error(kErrorInvalidParameter);
      return 0;
    }
    device->direct = false;
    device->encoded.clear();
  }
  for (int64_t py = first_y; py < last_y; ++py) {
    sample(source_row(py), device->pixels.data() + static_cast<size_t>(py) * stride + first_x * out_bpp);
  }
  set_last_error(0);
  return src_height;
}

int CupsGdi::end_page(DeviceContext dc) {
  auto device = find(dc);
  if (!device) return kSpError;
  if (!device->in_page) {
    set_last_error(kErrorSplNoStartdoc);
    return kSpError;
  }
  device->in_page = false;
  try {
    device->close_bands();
  } catch (const std::bad_alloc&) {
    device->open_writer.reset();
    if (!device->failure) device->failure = kErrorNotEnoughMemory;
  }
  const size_t bytes_per_line = static_cast<size_t>(device->stride());
  const size_t height = static_cast<size_t>(device->page.physical_height());
  if (device->blank) {  // nothing drawn: a white page
    device->blank = false;
    device->direct = true;
    device->encoded.clear();
    std::vector<uint8_t> white(bytes_per_line, 0xFF);
    PwgLineWriter writer(bytes_per_line, static_cast<size_t>(device->bytes_per_pixel), device->encoded.parts[0]);
    for (size_t y = 0; y < height; ++y) writer.add(white.data());
    writer.finish();
  }
  PageBuffer& pixels = device->pixels;
  auto failed = [&](uint32_t code) {
    if (!device->failure) device->failure = code;
    set_last_error(device->failure);
    return kSpError;
  };
  if (device->failure) return failed(device->failure);
  const PageSetup& page = device->page;
  pwg_media_t* media = cups_library().pwgMediaForSize(page.width, page.height);
  cups_page_header2_t header;
  if (!media || !cups_library().cupsRasterInitPWGHeader(&header, media, device->bytes_per_pixel == 3 ? "srgb_8" : "sgray_8",
                                         page.dpi_x, page.dpi_y, sides_keyword(page.duplex), nullptr)) {
    return failed(kErrorInvalidParameter);
  }
  header.cupsWidth = static_cast<unsigned>(page.physical_width());
  header.cupsHeight = static_cast<unsigned>(page.physical_height());
  header.cupsBytesPerLine = static_cast<unsigned>(device->stride());
  // The job's copies, which the queue makes: each page is in the stream once. (Collating is the
  // job's multiple-document-handling: PWG raster has no field for it.)
  header.NumCopies = static_cast<unsigned>(device->copies());
  if (!device->direct) {
    device->encoded.clear();
    append_pwg_pixels(pixels.data(), bytes_per_line, height, static_cast<size_t>(device->bytes_per_pixel),
                      device->encoded.parts[0]);
  }
  // The page is written while the next one is drawn; a failure to write it shows at a later
  // StartPage or EndPage, and at EndDoc.
  OutgoingPage outgoing{header, std::move(device->encoded)};
  const uint32_t earlier = device->sender->send(outgoing);
  device->encoded = std::move(outgoing.encoded);
  if (earlier) return failed(earlier);
  set_last_error(0);
  return 1;
}

int CupsGdi::end_doc(DeviceContext dc) {
  auto device = find(dc);
  if (!device) return kSpError;
  if (!device->in_doc) {
    set_last_error(kErrorSplNoStartdoc);
    return kSpError;
  }
  if (device->in_page) end_page(dc);
  uint32_t failure = device->failure;
  if (const uint32_t unsent = device->sender->finish(); unsent && !failure) failure = unsent;
  const bool empty = device->sender->pages() == 0;
  device->sender.reset();  // the raster stream ends; the connection is this thread's again
  if (!failure && !empty &&
      cups_library().cupsFinishDocument(device->http.get(), device->queue.c_str()) > IPP_STATUS_OK_CONFLICTING) {
    failure = cups_queue::last_win32_error(kErrorWriteFault);
  }
  // A failed document is cancelled, and so is the job of a document without pages: nothing of it
  // is printed.
  if (failure || empty) device->abandon();
  device->pixels.release();
  device->encoded.release();
  device->job_id = 0;
  device->in_doc = false;
  device->failure = 0;
  set_last_error(failure);
  return failure ? kSpError : 1;
}

bool CupsGdi::delete_dc(DeviceContext dc) {
  std::shared_ptr<Device> device;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(dc);
    if (it == devices_.end()) {
      set_last_error(kErrorInvalidHandle);
      return false;
    }
    device = std::move(it->second);
    devices_.erase(it);
  }
  if (device->in_doc) device->abandon();
  set_last_error(0);
  return true;
}

Gdi& default_gdi() {
  // Never destroyed, as the logger: other threads may still be printing while the process exits,
  // and a destructor would talk to CUPS under them.
  static auto* gdi = new CupsGdi;
  return *gdi;
}

}  // namespace zembrit::platform
