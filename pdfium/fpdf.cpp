// libpdfium.so: the part of PDFium's C interface that the engine uses, implemented over MuPDF.
//
// Documents are opened from memory that the caller keeps alive until FPDF_CloseDocument (as
// PDFium requires). Each document owns its own MuPDF context, so documents may be used from
// different threads; calls on one document and its pages are serialised by the document's lock.
// A context's memory comes from the library's BlockPool, which keeps page-sized blocks from page
// to page and from document to document, until FPDF_ReleaseKeptMemory. Pages are drawn as
// `mutool draw` draws them, to the last bit: their transparency group kept, recorded once and then
// drawn (in bands only where banding changes no pixel). A page's recording is kept with it, so a
// caller may draw it band by band (FPDF_GetPageBandEnd says where bands may meet). FPDF_RENDER_NO_SMOOTHTEXT and
// FPDF_RENDER_NO_SMOOTHPATH draw text and the other shapes with hard edges, as `mutool draw -A 0`
// (or `-A 8/0`, `-A 0/8`) draws them.
// Bitmaps are plain memory, 4 bytes per pixel in B, G, R, A order (R, G, B, A with
// FPDF_REVERSE_BYTE_ORDER), or 3 bytes in B, G, R order (FPDFBitmap_BGR; R, G, B reversed), rows
// top to bottom without padding (or at the caller's stride for FPDFBitmap_CreateEx). A 3-byte
// bitmap is opaque: the page is drawn into it as `mutool draw` draws into an RGB pixmap, with no
// alpha channel to keep. As in PDFium, a new bitmap's
// content is not initialised (callers fill it); rendering draws the page over that content.
//
// Only the FPDF* symbols leave this library (see exports.map).

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <sys/mman.h>

#include <atomic>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "block_pool.h"
#include "helper_thread.h"

#define FPDF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// FPDF_GetLastError codes.
constexpr unsigned long kErrSuccess = 0;
constexpr unsigned long kErrUnknown = 1;
constexpr unsigned long kErrFile = 2;
constexpr unsigned long kErrFormat = 3;
constexpr unsigned long kErrPassword = 4;
constexpr unsigned long kErrPage = 6;

// FPDF_RenderPageBitmap flags.
constexpr int kFlagAnnot = 0x01;
constexpr int kFlagGrayscale = 0x08;
constexpr int kFlagReverseByteOrder = 0x10;
constexpr int kFlagPrinting = 0x800;
constexpr int kFlagNoSmoothText = 0x1000;
constexpr int kFlagNoSmoothPath = 0x4000;

// FPDFBitmap_CreateEx format of 3 bytes per pixel, B, G, R.
constexpr int kFormatBgr = 2;

// Bitmaps larger than this are refused (PDFium allocates up to 4 GiB).
constexpr std::int64_t kMaxBitmapBytes = std::int64_t{1} << 32;

thread_local unsigned long g_last_error = kErrSuccess;

// The second thread that draws bands of pages and fills large bitmaps with the caller's thread.
fpdf::HelperThread g_helper;

void ignore_message(void*, const char*) {}

// One of the locks MuPDF takes around what contexts cloned from a document's context share (the
// store, the glyph cache, and every allocation and reference count change): drawing a page in
// bands on two threads uses a second context. Each is held for a few instructions and taken
// thousands of times a page by each drawing thread, so a waiter spins for a while before it
// sleeps: sleeping and being woken through the kernel costs far more than the wait.
// States: 0 free, 1 held, 2 held with sleepers.
class BriefLock {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      int expected = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      pause();
    }
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  static constexpr int kSpins = 4000;
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<int> state_{0};
};

// A document's locks. Only while a second thread draws bands (`shared`) do they lock anything:
// otherwise one thread at a time uses the document's context (its calls are serialised by the
// document's mutex), and even an uncontended atomic exchange per lock is a measurable share of
// drawing text. `shared` changes only on the drawing thread, when no lock is held: before the
// helper thread is given its share of a page and once that share is finished.
struct ContextLocks {
  BriefLock mutexes[FZ_LOCK_MAX];
  bool shared = false;
  static void lock(void* user, int n) {
    auto* self = static_cast<ContextLocks*>(user);
    if (self->shared) self->mutexes[n].lock();
  }
  static void unlock(void* user, int n) {
    auto* self = static_cast<ContextLocks*>(user);
    if (self->shared) self->mutexes[n].unlock();
  }
  fz_locks_context locks() { return fz_locks_context{this, lock, unlock}; }
};

// The memory of every document's context. Never destroyed: a context may still be dropped while
// the process exits.
fpdf::BlockPool& g_pool = *new fpdf::BlockPool;

struct Document {
  // The context's locks; made before the context and destroyed after it.
  ContextLocks* locks = nullptr;
  fz_context* ctx = nullptr;
  // Cloned from `ctx` for the helper thread's share of drawing, on the first page drawn in bands;
  // used only while the document's lock is held.
  fz_context* helper_ctx = nullptr;
  pdf_document* doc = nullptr;
  std::mutex mutex;
  int open_pages = 0;
  bool closed = false;
  // The context's antialiasing, in bits, for text and for the rest: that of a new context, or 0
  // (hard edges, as `mutool draw -A 0` draws) for a page drawn without smoothing.
  int text_aa = 8;
  int graphics_aa = 8;
};

// The rows each glyph of a page's texts may touch, for drawing the page band by band (see
// BandText): worked out once a page, for the text (as recorded) and matrix it was drawn with.
struct GlyphRows {
  struct Entry {
    fz_matrix ctm{};
    std::vector<std::pair<float, float>> rows;  // of each glyph drawn, in order: first and last row
    bool complete = false;
  };
  std::unordered_map<const fz_text*, Entry> texts;
};

struct Page {
  Document* owner = nullptr;
  pdf_page* page = nullptr;
  fz_rect bounds{};  // in MuPDF page space: y down, rotation and user unit applied
  // The page's content as last recorded (in page space, with the annotations and usage of
  // `list_flags`), kept for its next drawing: a page drawn band by band is read once.
  fz_display_list* list = nullptr;
  int list_flags = 0;
  GlyphRows glyph_rows;  // of `list`
  // Where bands of the page drawn at `rows_for` may meet: `free_rows[r]` is 1 when no drawing
  // operation reaches across the line above row r (see FPDF_GetPageBandEnd).
  struct Size {
    int width = 0, height = 0, rotate = 0, flags = 0;
    bool operator==(const Size&) const = default;
  } rows_for;
  std::vector<unsigned char> free_rows;
};

struct Bitmap {
  int width = 0;
  int height = 0;
  int stride = 0;
  int bytes_per_pixel = 4;  // 3: B, G, R without alpha
  bool alpha = false;
  unsigned char* buffer = nullptr;
  std::size_t capacity = 0;  // 0 for a buffer the caller owns
  // Every pixel is known to be opaque: FPDFBitmap_FillRect covered the whole bitmap with an
  // opaque colour and the buffer has not been handed out since. Drawing keeps it so.
  bool opaque = false;
};

// One released bitmap buffer, kept for the next bitmap until FPDF_DestroyLibrary: memory fresh
// from the system is slow to touch the first time, and callers render page after page of the
// same size.
std::mutex g_spare_mutex;
unsigned char* g_spare = nullptr;
std::size_t g_spare_capacity = 0;

// Large buffers are mapped directly, in huge pages where the system allows: touching millions of
// fresh 4 KiB pages costs more than drawing a page.
constexpr std::size_t kMapThreshold = std::size_t{4} << 20;

unsigned char* allocate_zeroed(std::size_t bytes) {
  if (bytes < kMapThreshold) return static_cast<unsigned char*>(std::calloc(bytes, 1));
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, bytes, MADV_HUGEPAGE);
  return static_cast<unsigned char*>(p);
}

void release(unsigned char* buffer, std::size_t bytes) {
  if (!buffer) return;
  if (bytes < kMapThreshold) {
    std::free(buffer);
  } else {
    munmap(buffer, bytes);
  }
}

// A buffer of at least `bytes`: the spare one when it fits without wasting more than half of it
// (its content is what the last bitmap held), else zeroed fresh memory.
unsigned char* take_buffer(std::size_t bytes, std::size_t* capacity) {
  {
    std::lock_guard lock(g_spare_mutex);
    if (g_spare && g_spare_capacity >= bytes && g_spare_capacity / 2 <= bytes) {
      *capacity = g_spare_capacity;
      g_spare_capacity = 0;
      return std::exchange(g_spare, nullptr);
    }
  }
  *capacity = bytes;
  return allocate_zeroed(bytes);
}

void give_back_buffer(unsigned char* buffer, std::size_t capacity) {
  std::lock_guard lock(g_spare_mutex);
  if (g_spare && g_spare_capacity >= capacity) {
    release(buffer, capacity);
    return;
  }
  release(g_spare, g_spare_capacity);
  g_spare = buffer;
  g_spare_capacity = capacity;
}

void drop_spare_buffer() {
  std::lock_guard lock(g_spare_mutex);
  release(g_spare, g_spare_capacity);
  g_spare = nullptr;
  g_spare_capacity = 0;
}

void destroy_document(Document* d) {
  if (d->helper_ctx) fz_drop_context(d->helper_ctx);
  if (d->doc) pdf_drop_document(d->ctx, d->doc);
  fz_drop_context(d->ctx);
  delete d->locks;
  delete d;
}

// Runs `fn(pixel)` for every pixel of `area`.
template <class Fn>
void for_each_pixel(Bitmap* b, const fz_irect& area, Fn fn) {
  const int n = b->bytes_per_pixel;
  for (int y = area.y0; y < area.y1; ++y) {
    unsigned char* row = b->buffer + static_cast<std::size_t>(y) * b->stride;
    for (int x = area.x0; x < area.x1; ++x) fn(row + x * n);
  }
}

bool any_transparent(const Bitmap* b, const fz_irect& area) {
  for (int y = area.y0; y < area.y1; ++y) {
    const unsigned char* row = b->buffer + static_cast<std::size_t>(y) * b->stride + area.x0 * 4;
    std::uint32_t all = 0xFFFFFFFFu;
    for (int x = 0; x < area.x1 - area.x0; ++x) {
      std::uint32_t pixel;
      std::memcpy(&pixel, row + x * 4, 4);
      all &= pixel;
    }
    if ((all >> 24) != 0xFF) return true;
  }
  return false;
}

// Puts premultiplied `src` (covering `area`) over the straight-alpha pixels of `b`. Pixels that
// the page leaves transparent keep their exact value.
void composite_over(Bitmap* b, const fz_irect& area, const unsigned char* src) {
  const int w = area.x1 - area.x0;
  for (int y = area.y0; y < area.y1; ++y) {
    unsigned char* row = b->buffer + static_cast<std::size_t>(y) * b->stride + area.x0 * 4;
    const unsigned char* from = src + static_cast<std::size_t>(y - area.y0) * w * 4;
    for (int x = 0; x < w; ++x, row += 4, from += 4) {
      const unsigned sa = from[3];
      if (sa == 0) continue;
      const unsigned da = row[3];
      const unsigned a = sa * 255 + da * (255 - sa);  // alpha, scaled by 255
      for (int c = 0; c < 3; ++c) {
        const unsigned premultiplied = from[c] * 65025u + row[c] * da * (255 - sa);
        const unsigned v = (premultiplied + a / 2) / a;
        row[c] = static_cast<unsigned char>(v > 255 ? 255 : v);
      }
      row[3] = static_cast<unsigned char>((a + 127) / 255);
    }
  }
}

void make_opaque(Bitmap* b, const fz_irect& area) {
  for_each_pixel(b, area, [](unsigned char* p) { p[3] = 255; });
}

// Grey by the BT.601 weights.
void to_grayscale(Bitmap* b, const fz_irect& area, bool rgba) {
  const int ri = rgba ? 0 : 2, bi = rgba ? 2 : 0;
  for_each_pixel(b, area, [=](unsigned char* p) {
    const unsigned g = (p[ri] * 299u + p[1] * 587u + p[bi] * 114u + 500u) / 1000u;
    p[0] = p[1] = p[2] = static_cast<unsigned char>(g);
  });
}

// Opens and checks the document; on failure sets `*error` and returns what needs dropping.
pdf_document* open_document(fz_context* ctx, const unsigned char* bytes, std::size_t size,
                            const char* password, unsigned long* error) {
  pdf_document* doc = nullptr;
  fz_stream* stream = nullptr;
  fz_var(doc);
  fz_var(stream);
  fz_try(ctx) {
    stream = fz_open_memory(ctx, bytes, size);
    doc = pdf_open_document_with_stream(ctx, stream);
    if (pdf_needs_password(ctx, doc) &&
        (password == nullptr || !pdf_authenticate_password(ctx, doc, password))) {
      *error = kErrPassword;
    } else if (pdf_count_pages(ctx, doc) < 1 && pdf_was_repaired(ctx, doc)) {
      // MuPDF rebuilds anything into a document; one that had to be rebuilt and still has no
      // page was not a PDF.
      *error = kErrFormat;
    }
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) { *error = kErrFormat; }
  return doc;
}

}  // namespace

typedef void* FPDF_DOCUMENT;
typedef void* FPDF_PAGE;
typedef void* FPDF_BITMAP;

FPDF_EXPORT void FPDF_InitLibrary() {}

FPDF_EXPORT void FPDF_DestroyLibrary() { drop_spare_buffer(); }

// Beyond PDFium: gives the memory kept for later pages and documents back to the system. The
// program calls it once no job has run for a while.
FPDF_EXPORT void FPDF_ReleaseKeptMemory() { g_pool.release(); }

FPDF_EXPORT unsigned long FPDF_GetLastError() { return g_last_error; }

FPDF_EXPORT FPDF_DOCUMENT FPDF_LoadMemDocument(const void* data_buf, int size, const char* password) {
  if (size < 0 || (size > 0 && data_buf == nullptr)) {
    g_last_error = kErrFile;
    return nullptr;
  }
  auto* locks = new (std::nothrow) ContextLocks;
  if (!locks) {
    g_last_error = kErrUnknown;
    return nullptr;
  }
  // A new document is taken for a new job: blocks the last one left that this one does not reuse
  // are given back as soon as it needs others.
  g_pool.start_job();
  const fz_alloc_context allocator = g_pool.allocator();
  const fz_locks_context lockers = locks->locks();
  fz_context* ctx = fz_new_context(&allocator, &lockers, FZ_STORE_DEFAULT);
  if (!ctx) {
    delete locks;
    g_last_error = kErrUnknown;
    return nullptr;
  }
  fz_set_warning_callback(ctx, ignore_message, nullptr);
  fz_set_error_callback(ctx, ignore_message, nullptr);

  static const unsigned char kEmpty[1] = {0};
  const unsigned char* bytes = size > 0 ? static_cast<const unsigned char*>(data_buf) : kEmpty;
  unsigned long error = kErrSuccess;
  pdf_document* doc = open_document(ctx, bytes, static_cast<std::size_t>(size), password, &error);

  if (error != kErrSuccess) {
    if (doc) pdf_drop_document(ctx, doc);
    fz_drop_context(ctx);
    delete locks;
    g_last_error = error;
    return nullptr;
  }
  auto* d = new (std::nothrow) Document;
  if (!d) {
    pdf_drop_document(ctx, doc);
    fz_drop_context(ctx);
    delete locks;
    g_last_error = kErrUnknown;
    return nullptr;
  }
  d->locks = locks;
  d->ctx = ctx;
  d->doc = doc;
  d->text_aa = fz_text_aa_level(ctx);
  d->graphics_aa = fz_graphics_aa_level(ctx);
  g_last_error = kErrSuccess;
  return d;
}

FPDF_EXPORT void FPDF_CloseDocument(FPDF_DOCUMENT document) {
  auto* d = static_cast<Document*>(document);
  if (!d) return;
  bool destroy = false;
  {
    std::lock_guard lock(d->mutex);
    d->closed = true;
    destroy = d->open_pages == 0;
  }
  // Pages still open keep the document until the last of them is closed.
  if (destroy) destroy_document(d);
}

FPDF_EXPORT int FPDF_GetPageCount(FPDF_DOCUMENT document) {
  auto* d = static_cast<Document*>(document);
  if (!d) return 0;
  std::lock_guard lock(d->mutex);
  int count = 0;
  fz_var(count);
  fz_try(d->ctx) { count = pdf_count_pages(d->ctx, d->doc); }
  fz_catch(d->ctx) { count = 0; }
  return count < 0 ? 0 : count;
}

FPDF_EXPORT FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int page_index) {
  auto* d = static_cast<Document*>(document);
  if (!d) return nullptr;
  std::lock_guard lock(d->mutex);
  pdf_page* page = nullptr;
  fz_rect bounds{};
  bool ok = true;
  fz_var(ok);
  fz_var(bounds);
  fz_var(page);
  fz_try(d->ctx) {
    if (page_index < 0 || page_index >= pdf_count_pages(d->ctx, d->doc)) {
      ok = false;
    } else {
      page = pdf_load_page(d->ctx, d->doc, page_index);
      bounds = pdf_bound_page(d->ctx, page);
    }
  }
  fz_catch(d->ctx) { ok = false; }
  if (!ok) {
    if (page) fz_drop_page(d->ctx, &page->super);
    g_last_error = kErrPage;
    return nullptr;
  }
  auto* p = new (std::nothrow) Page;
  if (!p) {
    fz_drop_page(d->ctx, &page->super);
    return nullptr;
  }
  p->owner = d;
  p->page = page;
  p->bounds = bounds;
  ++d->open_pages;
  return p;
}

FPDF_EXPORT void FPDF_ClosePage(FPDF_PAGE page) {
  auto* p = static_cast<Page*>(page);
  if (!p) return;
  Document* d = p->owner;
  bool destroy = false;
  {
    std::lock_guard lock(d->mutex);
    fz_drop_display_list(d->ctx, p->list);
    fz_drop_page(d->ctx, &p->page->super);
    destroy = --d->open_pages == 0 && d->closed;
  }
  delete p;
  if (destroy) destroy_document(d);
}

FPDF_EXPORT double FPDF_GetPageWidth(FPDF_PAGE page) {
  auto* p = static_cast<Page*>(page);
  return p ? static_cast<double>(p->bounds.x1 - p->bounds.x0) : 0.0;
}

FPDF_EXPORT double FPDF_GetPageHeight(FPDF_PAGE page) {
  auto* p = static_cast<Page*>(page);
  return p ? static_cast<double>(p->bounds.y1 - p->bounds.y0) : 0.0;
}

// A bitmap of our own of `n` bytes a pixel (rows of whole pixels); 3 bytes have no alpha, so
// every pixel is opaque.
static Bitmap* own_bitmap(int width, int height, int n, bool alpha) {
  if (width <= 0 || height <= 0 || width > INT_MAX / n) return nullptr;
  const std::int64_t bytes = std::int64_t{width} * n * height;
  if (bytes > kMaxBitmapBytes) return nullptr;
  std::size_t capacity = 0;
  unsigned char* buffer = take_buffer(static_cast<std::size_t>(bytes), &capacity);
  if (!buffer) return nullptr;
  auto* b = new (std::nothrow) Bitmap;
  if (!b) {
    give_back_buffer(buffer, capacity);
    return nullptr;
  }
  b->width = width;
  b->height = height;
  b->stride = width * n;
  b->bytes_per_pixel = n;
  b->alpha = alpha;
  b->opaque = n == 3;
  b->buffer = buffer;
  b->capacity = capacity;
  return b;
}

FPDF_EXPORT FPDF_BITMAP FPDFBitmap_Create(int width, int height, int alpha) {
  return own_bitmap(width, height, 4, alpha != 0);
}

// Formats 2 (B, G, R), 3 (B, G, R, x) and 4 (B, G, R, A) over the caller's memory, which must
// stay valid until FPDFBitmap_Destroy; without memory, a bitmap of our own as FPDFBitmap_Create
// makes (rows of whole pixels).
FPDF_EXPORT FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride) {
  if (format != kFormatBgr && format != 3 && format != 4) return nullptr;
  const int n = format == kFormatBgr ? 3 : 4;
  if (!first_scan) return own_bitmap(width, height, n, format == 4);
  if (width <= 0 || height <= 0 || width > INT_MAX / n || stride < width * n) return nullptr;
  if (std::int64_t{stride} * height > kMaxBitmapBytes) return nullptr;
  auto* b = new (std::nothrow) Bitmap;
  if (!b) return nullptr;
  b->width = width;
  b->height = height;
  b->stride = stride;
  b->bytes_per_pixel = n;
  b->alpha = format == 4;
  b->opaque = format == kFormatBgr;
  b->buffer = static_cast<unsigned char*>(first_scan);
  return b;
}

FPDF_EXPORT void FPDFBitmap_Destroy(FPDF_BITMAP bitmap) {
  auto* b = static_cast<Bitmap*>(bitmap);
  if (!b) return;
  if (b->capacity) give_back_buffer(b->buffer, b->capacity);
  delete b;
}

namespace {

// A fill of at least this many bytes is shared with the helper thread, in pieces of rows taken by
// whichever thread is free; each row gets the same bytes whichever thread fills it.
constexpr std::size_t kSharedFillBytes = std::size_t{2} << 20;
constexpr int kFillPieces = 16;

struct Fill {
  const Bitmap* b;
  fz_irect area;
  unsigned char pixel[4];
  bool uniform;  // every byte of a pixel is the same
  int pieces = 1;
  std::atomic<int> next{0};

  void rows(int y0, int y1) const {
    const int n = b->bytes_per_pixel;
    const std::size_t row_bytes = static_cast<std::size_t>(area.x1 - area.x0) * n;
    for (int y = y0; y < y1; ++y) {
      unsigned char* row = b->buffer + static_cast<std::size_t>(y) * b->stride + static_cast<std::size_t>(area.x0) * n;
      if (uniform) {
        std::memset(row, pixel[0], row_bytes);
      } else {
        for (std::size_t x = 0; x < row_bytes; x += n) std::memcpy(row + x, pixel, n);
      }
    }
  }
  // Piece i covers rows [area.y0 + h * i / pieces, area.y0 + h * (i + 1) / pieces).
  void take_pieces() {
    const std::int64_t h = area.y1 - area.y0;
    for (int i = next.fetch_add(1); i < pieces; i = next.fetch_add(1)) {
      rows(area.y0 + static_cast<int>(h * i / pieces), area.y0 + static_cast<int>(h * (i + 1) / pieces));
    }
  }
  static void help(void* fill) { static_cast<Fill*>(fill)->take_pieces(); }
};

}  // namespace

// Fills the rectangle with `color` (0xAARRGGBB), stored B, G, R, A.
FPDF_EXPORT int FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width, int height,
                                    unsigned long color) {
  auto* b = static_cast<Bitmap*>(bitmap);
  if (!b || width <= 0 || height <= 0) return 0;
  const fz_irect area = fz_intersect_irect(fz_irect{left, top, left + width, top + height},
                                           fz_irect{0, 0, b->width, b->height});
  if (fz_is_empty_irect(area)) return 1;
  const unsigned char alpha = b->alpha ? static_cast<unsigned char>(color >> 24) : 0xFF;
  const int n = b->bytes_per_pixel;
  Fill fill{b, area, {static_cast<unsigned char>(color), static_cast<unsigned char>(color >> 8),
                      static_cast<unsigned char>(color >> 16), alpha}, false};
  fill.uniform = fill.pixel[0] == fill.pixel[1] && fill.pixel[1] == fill.pixel[2] && (n == 3 || fill.pixel[2] == fill.pixel[3]);
  const std::size_t bytes = static_cast<std::size_t>(area.x1 - area.x0) * n * static_cast<std::size_t>(area.y1 - area.y0);
  fpdf::HelperThread::Task task{Fill::help, &fill};
  bool helped = false;
  if (bytes >= kSharedFillBytes && area.y1 - area.y0 >= kFillPieces) {
    fill.pieces = kFillPieces;
    helped = g_helper.offer(&task);
  }
  fill.take_pieces();
  if (helped) g_helper.finish(&task);
  if (n == 3) return 1;  // always opaque
  const bool whole = area.x0 == 0 && area.y0 == 0 && area.x1 == b->width && area.y1 == b->height;
  if (whole) {
    b->opaque = alpha == 0xFF;
  } else if (alpha != 0xFF) {
    b->opaque = false;
  }
  return 1;
}

FPDF_EXPORT void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap) {
  auto* b = static_cast<Bitmap*>(bitmap);
  if (!b) return nullptr;
  if (b->bytes_per_pixel == 4) b->opaque = false;  // the caller may write anything
  return b->buffer;
}

namespace {

// Pages drawing at least this many rows are drawn in up to kBands bands of rows by two threads:
// the page's content is recorded once, its pixels are filled on both.
//
// A band is exact only where its edges cut nothing: the rasteriser clips a path's edges at the
// band's rows and steps them on from the cut, which moves antialiased edges by a level or more,
// and images, shadings and patterns are prepared for the part of them the band shows. So bands
// meet only at rows that no drawing operation reaches across (its bounds plus a margin for
// antialiasing and hairlines); a page without such rows is drawn whole on one thread. Groups and
// soft masks are composited pixel by pixel and cut nothing. Two things are cut exactly and are
// let through: a vertical edge (stepping it on from a cut keeps its one x), so of a path made
// only of horizontal and vertical lines under a matrix that keeps them so (filled, stroked or
// clipped to), only the rows of its horizontal lines and corners count; and a glyph of text drawn
// from the glyph cache (a bitmap made whole, then copied row by row), so of text only glyphs too
// large for the cache count.
constexpr int kBandedRows = 512;
constexpr int kBands = 4;
constexpr int kBandMargin = 2;

// Rows at which bands may meet: `crossing[r]` counts the operations whose rows reach across the
// line between row r - 1 and row r of `clip` (built as differences, summed by `meeting_rows`).
struct CrossingDevice {
  fz_device super;
  fz_irect clip;
  int* crossing;  // clip rows + 1 entries
  // What drawing the page costs, roughly: glyphs of filled text, and the device pixels that the
  // bounds of filled and stroked paths, images and shadings cover within the clip.
  int glyphs = 0;
  double area = 0;

  void add_area(fz_rect box) {
    const fz_rect within = fz_intersect_rect(box, fz_rect_from_irect(clip));
    if (!fz_is_empty_rect(within)) area += double(within.x1 - within.x0) * (within.y1 - within.y0);
  }

  void add(fz_rect box) {
    if (std::isnan(box.y0) || std::isnan(box.y1)) box = fz_infinite_rect;
    if (fz_is_empty_rect(box)) return;
    const int rows = clip.y1 - clip.y0;
    // Rows the operation may touch, relative to the clip, widened by the margin.
    const float top = std::floor(box.y0) - clip.y0 - kBandMargin;
    const float bottom = std::ceil(box.y1) - clip.y0 + kBandMargin;
    const int first = top <= 0 ? 0 : top >= rows ? rows : static_cast<int>(top);
    const int end = bottom <= 0 ? 0 : bottom >= rows ? rows : static_cast<int>(bottom);
    // A meeting line at r (between rows r - 1 and r) is cut when first < r < end.
    if (first + 1 < end) {
      ++crossing[first + 1];
      --crossing[end];
    }
  }
  static void add(fz_device* dev, fz_rect box) { reinterpret_cast<CrossingDevice*>(dev)->add(box); }

  // The rows a path of horizontal and vertical lines reaches across, `reach` device pixels around
  // each horizontal line and each corner or end; false (nothing added) for any other path.
  struct RectilinearWalk {
    fz_matrix ctm{};
    bool swapped = false;  // the matrix turns the page by 90 or 270 degrees
    float reach = 0;
    fz_point start{}, at{};
    bool rectilinear = true;
    std::vector<fz_rect> rows;  // device-space boxes of the rows that count

    void corner(fz_point p) {
      const fz_point d = fz_transform_point(p, ctm);
      rows.push_back(fz_make_rect(d.x - reach, d.y - reach, d.x + reach, d.y + reach));
    }
    void line(fz_point to) {
      // In device space, a line is vertical when the coordinate that becomes x stays the same.
      const bool vertical = swapped ? at.y == to.y : at.x == to.x;
      const bool horizontal = swapped ? at.x == to.x : at.y == to.y;
      if (!vertical && !horizontal) rectilinear = false;
      if (horizontal) {
        const fz_point a = fz_transform_point(at, ctm), b = fz_transform_point(to, ctm);
        rows.push_back(fz_make_rect(std::min(a.x, b.x) - reach, a.y - reach, std::max(a.x, b.x) + reach,
                                    a.y + reach));
      }
      corner(to);
      at = to;
    }
    static void moveto(fz_context*, void* arg, float x, float y) {
      auto* w = static_cast<RectilinearWalk*>(arg);
      w->start = w->at = fz_make_point(x, y);
      w->corner(w->at);
    }
    static void lineto(fz_context*, void* arg, float x, float y) { static_cast<RectilinearWalk*>(arg)->line({x, y}); }
    static void curveto(fz_context*, void* arg, float, float, float, float, float, float) {
      static_cast<RectilinearWalk*>(arg)->rectilinear = false;
    }
    static void closepath(fz_context*, void* arg) {
      auto* w = static_cast<RectilinearWalk*>(arg);
      w->line(w->start);
    }
  };
  bool add_rectilinear(fz_context* ctx, const fz_path* path, fz_matrix ctm, float reach) {
    const bool straight = ctm.b == 0 && ctm.c == 0;
    const bool turned = ctm.a == 0 && ctm.d == 0;
    if (!straight && !turned) return false;
    RectilinearWalk walk;
    walk.ctm = ctm;
    walk.swapped = turned;
    walk.reach = reach;
    fz_path_walker walker{};
    walker.moveto = RectilinearWalk::moveto;
    walker.lineto = RectilinearWalk::lineto;
    walker.curveto = RectilinearWalk::curveto;
    walker.closepath = RectilinearWalk::closepath;
    fz_walk_path(ctx, path, &walker, &walk);
    if (!walk.rectilinear) return false;
    for (const fz_rect& r : walk.rows) add(r);
    return true;
  }

  // The device-space box of the points of a path's outline: of each curve, its ends and where it
  // turns (fz_bound_path takes its control points, which may lie far outside it). The rasteriser
  // flattens a curve into points on it, so its rows are within this box.
  struct TightWalk {
    fz_matrix ctm{};
    fz_point start{}, at{};  // in device space
    fz_rect box = fz_empty_rect;

    void include(double x, double y) {
      box.x0 = std::min(box.x0, static_cast<float>(x));
      box.y0 = std::min(box.y0, static_cast<float>(y));
      box.x1 = std::max(box.x1, static_cast<float>(x));
      box.y1 = std::max(box.y1, static_cast<float>(y));
    }
    void include(fz_point p) { include(p.x, p.y); }
    // Where one coordinate of the cubic p0..p3 turns, for t strictly between 0 and 1.
    static int turns(double p0, double p1, double p2, double p3, double t[2]) {
      const double a = -p0 + 3 * p1 - 3 * p2 + p3, b = 2 * (p0 - 2 * p1 + p2), c = p1 - p0;
      int n = 0;
      auto keep = [&](double r) {
        if (r > 0 && r < 1) t[n++] = r;
      };
      if (std::fabs(a) < 1e-12) {
        if (std::fabs(b) > 1e-12) keep(-c / b);
        return n;
      }
      const double d = b * b - 4 * a * c;
      if (d < 0) return 0;
      const double root = std::sqrt(d);
      keep((-b + root) / (2 * a));
      keep((-b - root) / (2 * a));
      return n;
    }
    void curve(fz_point p1, fz_point p2, fz_point p3) {
      const fz_point p0 = at;
      const double xs[4] = {p0.x, p1.x, p2.x, p3.x}, ys[4] = {p0.y, p1.y, p2.y, p3.y};
      auto at_t = [&](double t) {
        const double u = 1 - t;
        const double w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
        include(w0 * xs[0] + w1 * xs[1] + w2 * xs[2] + w3 * xs[3], w0 * ys[0] + w1 * ys[1] + w2 * ys[2] + w3 * ys[3]);
      };
      double t[2];
      for (int i = 0, n = turns(xs[0], xs[1], xs[2], xs[3], t); i < n; ++i) at_t(t[i]);
      for (int i = 0, n = turns(ys[0], ys[1], ys[2], ys[3], t); i < n; ++i) at_t(t[i]);
      include(p3);
      at = p3;
    }
    static TightWalk* of(void* arg) { return static_cast<TightWalk*>(arg); }
    static void moveto(fz_context*, void* arg, float x, float y) {
      TightWalk* w = of(arg);
      w->start = w->at = fz_transform_point(fz_make_point(x, y), w->ctm);
      w->include(w->at);
    }
    static void lineto(fz_context*, void* arg, float x, float y) {
      TightWalk* w = of(arg);
      w->at = fz_transform_point(fz_make_point(x, y), w->ctm);
      w->include(w->at);
    }
    static void curveto(fz_context*, void* arg, float x1, float y1, float x2, float y2, float x3, float y3) {
      TightWalk* w = of(arg);
      w->curve(fz_transform_point(fz_make_point(x1, y1), w->ctm), fz_transform_point(fz_make_point(x2, y2), w->ctm),
               fz_transform_point(fz_make_point(x3, y3), w->ctm));
    }
    static void closepath(fz_context*, void* arg) { of(arg)->at = of(arg)->start; }
  };
  // The box the rows a fill (or, with `stroke`, a stroke) of the path reach lie in: its outline's
  // tight box, widened for a stroke as fz_bound_path widens it.
  //
  // A stroke reaches its width's half beyond the outline, more at its joins and caps. Of a path that
  // is one curve whose control polygon turns by less than a right angle in all, that is known: the
  // curve's direction stays within the directions of its control polygon's sides, so the joins
  // between the pieces it is drawn as turn by less than that too, and a miter of such a join
  // reaches no further than half the width over the cosine of half the turn; a cap (square at
  // most) half the width times the square root of 2. Of any other path, as fz_bound_path takes it
  // (miters as long as the miter limit allows).
  static fz_rect tight_bounds(fz_context* ctx, const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm) {
    TightWalk walk;
    walk.ctm = ctm;
    fz_path_walker walker{};
    walker.moveto = TightWalk::moveto;
    walker.lineto = TightWalk::lineto;
    walker.curveto = TightWalk::curveto;
    walker.closepath = TightWalk::closepath;
    fz_walk_path(ctx, path, &walker, &walk);
    if (fz_is_empty_rect(walk.box)) return fz_bound_path(ctx, path, stroke, ctm);
    if (!stroke) return walk.box;
    const double reach = one_curve_reach(ctx, path, stroke, ctm);
    if (reach < 0) return fz_adjust_rect_for_stroke(ctx, walk.box, stroke, ctm);
    const auto r = static_cast<float>(reach);
    return fz_make_rect(walk.box.x0 - r, walk.box.y0 - r, walk.box.x1 + r, walk.box.y1 + r);
  }
  // How far beyond its outline a stroke of a path that is a single gently turning curve reaches
  // in device pixels (see tight_bounds); -1 for any other path.
  struct OneCurve {
    int moves = 0, curves = 0, others = 0;
    fz_point p[4];
    static OneCurve* of(void* arg) { return static_cast<OneCurve*>(arg); }
    static void moveto(fz_context*, void* arg, float x, float y) {
      ++of(arg)->moves;
      of(arg)->p[0] = fz_make_point(x, y);
    }
    static void lineto(fz_context*, void* arg, float, float) { ++of(arg)->others; }
    static void curveto(fz_context*, void* arg, float x1, float y1, float x2, float y2, float x3, float y3) {
      OneCurve* c = of(arg);
      if (++c->curves == 1) {
        c->p[1] = fz_make_point(x1, y1);
        c->p[2] = fz_make_point(x2, y2);
        c->p[3] = fz_make_point(x3, y3);
      }
    }
    static void closepath(fz_context*, void* arg) { ++of(arg)->others; }
  };
  static double one_curve_reach(fz_context* ctx, const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm) {
    OneCurve one;
    fz_path_walker walker{};
    walker.moveto = OneCurve::moveto;
    walker.lineto = OneCurve::lineto;
    walker.curveto = OneCurve::curveto;
    walker.closepath = OneCurve::closepath;
    fz_walk_path(ctx, path, &walker, &one);
    if (one.moves != 1 || one.curves != 1 || one.others != 0) return -1;
    // The sides of the control polygon in device space, and the widest angle between two of them.
    double dx[3], dy[3];
    int sides = 0;
    for (int i = 0; i < 3; ++i) {
      const fz_point a = fz_transform_point(one.p[i], ctm), b = fz_transform_point(one.p[i + 1], ctm);
      const double x = b.x - a.x, y = b.y - a.y;
      if (std::hypot(x, y) < 1e-6) continue;
      dx[sides] = x;
      dy[sides] = y;
      ++sides;
    }
    if (sides == 0) return -1;
    double widest = 0;
    for (int i = 0; i < sides; ++i) {
      for (int j = i + 1; j < sides; ++j) {
        const double cosine = (dx[i] * dx[j] + dy[i] * dy[j]) / (std::hypot(dx[i], dy[i]) * std::hypot(dx[j], dy[j]));
        widest = std::max(widest, std::acos(std::clamp(cosine, -1.0, 1.0)));
      }
    }
    constexpr double kRightAngle = 1.5707963267948966;
    if (widest >= kRightAngle) return -1;
    // Half the width, in the direction the matrix stretches most.
    const double a = ctm.a, b = ctm.b, c = ctm.c, d = ctm.d;
    const double sum = a * a + b * b + c * c + d * d, det = a * d - b * c;
    const double largest_scale = std::sqrt((sum + std::sqrt(std::max(0.0, sum * sum - 4 * det * det))) / 2);
    const double half = std::max(0.5 * stroke->linewidth * largest_scale, 1.0);
    return half * std::max(std::sqrt(2.0), 1 / std::cos(widest / 2)) + 1;
  }

  static void fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm, fz_colorspace*,
                        const float*, float, fz_color_params) {
    auto* self = reinterpret_cast<CrossingDevice*>(dev);
    self->add_area(fz_bound_path(ctx, path, nullptr, ctm));
    if (!self->add_rectilinear(ctx, path, ctm, 1)) self->add(tight_bounds(ctx, path, nullptr, ctm));
  }
  static void stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke,
                          fz_matrix ctm, fz_colorspace*, const float*, float, fz_color_params) {
    auto* self = reinterpret_cast<CrossingDevice*>(dev);
    // Around a corner or an end, the stroke's joins and caps: well within twice its width (at
    // least a pixel, as hairlines are drawn).
    const float width = std::max(stroke->linewidth * fz_matrix_expansion(ctm), 1.0f);
    self->add_area(fz_bound_path(ctx, path, stroke, ctm));
    if (!self->add_rectilinear(ctx, path, ctm, 2 * width + 1)) self->add(tight_bounds(ctx, path, stroke, ctm));
  }
  // A clip's mask is rasterised as a fill or a stroke of its path is.
  static void clip_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm, fz_rect) {
    fill_path(ctx, dev, path, even_odd, ctm, nullptr, nullptr, 1, fz_default_color_params);
  }
  static void clip_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke,
                               fz_matrix ctm, fz_rect) {
    stroke_path(ctx, dev, path, stroke, ctm, nullptr, nullptr, 1, fz_default_color_params);
  }
  // Glyphs of a font file up to this size in device pixels come from the glyph cache (which takes
  // them up to 256).
  static constexpr float kCachedGlyphSize = 200;
  // Each glyph drawn takes MuPDF's shared locks several times (the glyph cache, reference counts),
  // so two threads drawing text mostly wait for each other, while paths, images and shadings are
  // painted apart. A page is drawn in bands only when it has at least this many pixels of them
  // per glyph (measured at 203 and 300 dpi: pages of text, under 300 and faster whole; letters
  // with a frame, forms and drawings, over 2,000 and faster in bands).
  static constexpr double kBandedAreaPerGlyph = 1000;
  bool worth_bands() const { return area >= glyphs * kBandedAreaPerGlyph; }

  static void fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace*,
                        const float*, float, fz_color_params) {
    auto* self = reinterpret_cast<CrossingDevice*>(dev);
    for (const fz_text_span* span = text->head; span; span = span->next) self->glyphs += span->len;
    for (const fz_text_span* span = text->head; span; span = span->next) {
      if (!span->font->ft_face || span->font->t3procs) {
        add(dev, fz_bound_text(ctx, text, nullptr, ctm));
        return;
      }
      fz_matrix tm = span->trm;
      for (int i = 0; i < span->len; ++i) {
        if (span->items[i].gid < 0) continue;
        tm.e = span->items[i].x;
        tm.f = span->items[i].y;
        const fz_matrix trm = fz_concat(tm, ctm);
        if (fz_matrix_expansion(trm) > kCachedGlyphSize) add(dev, fz_bound_glyph(ctx, span->font, span->items[i].gid, trm));
      }
    }
  }
  static void stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                          fz_matrix ctm, fz_colorspace*, const float*, float, fz_color_params) {
    add(dev, fz_bound_text(ctx, text, stroke, ctm));
  }
  static void clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect) {
    add(dev, fz_bound_text(ctx, text, nullptr, ctm));
  }
  static void clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                               fz_matrix ctm, fz_rect) {
    add(dev, fz_bound_text(ctx, text, stroke, ctm));
  }
  static void fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm, float, fz_color_params) {
    add_painted(dev, fz_bound_shade(ctx, shade, ctm));
  }
  static void fill_image(fz_context*, fz_device* dev, fz_image*, fz_matrix ctm, float, fz_color_params) {
    add_painted(dev, fz_transform_rect(fz_unit_rect, ctm));
  }
  static void fill_image_mask(fz_context*, fz_device* dev, fz_image*, fz_matrix ctm, fz_colorspace*, const float*,
                              float, fz_color_params) {
    add_painted(dev, fz_transform_rect(fz_unit_rect, ctm));
  }
  static void add_painted(fz_device* dev, fz_rect box) {
    auto* self = reinterpret_cast<CrossingDevice*>(dev);
    self->add_area(box);
    self->add(box);
  }
  static void clip_image_mask(fz_context*, fz_device* dev, fz_image*, fz_matrix ctm, fz_rect) {
    add(dev, fz_transform_rect(fz_unit_rect, ctm));
  }
  // A tiled pattern's cell is drawn once and repeated over its area: the whole area counts. Its
  // content is then run (and counted) once more in the cell's space, which can only forbid rows.
  static int begin_tile(fz_context*, fz_device* dev, fz_rect area, fz_rect, float, float, fz_matrix ctm, int) {
    add(dev, fz_transform_rect(area, ctm));
    return 0;
  }

  static fz_device* make(fz_context* ctx, fz_irect clip, int* crossing) {
    auto* d = fz_new_derived_device(ctx, CrossingDevice);
    d->clip = clip;
    d->crossing = crossing;
    d->super.fill_path = fill_path;
    d->super.stroke_path = stroke_path;
    d->super.clip_path = clip_path;
    d->super.clip_stroke_path = clip_stroke_path;
    d->super.fill_text = fill_text;
    d->super.stroke_text = stroke_text;
    d->super.clip_text = clip_text;
    d->super.clip_stroke_text = clip_stroke_text;
    d->super.fill_shade = fill_shade;
    d->super.fill_image = fill_image;
    d->super.fill_image_mask = fill_image_mask;
    d->super.clip_image_mask = clip_image_mask;
    d->super.begin_tile = begin_tile;
    return &d->super;
  }
};

// The bands of `clip`, top to bottom, taken one at a time by whichever thread is free.
struct Bands {
  fz_display_list* list;
  fz_matrix ctm;
  fz_irect clip;
  bool part = false;  // the clip is a band of the target the caller asked for
  GlyphRows* glyph_rows = nullptr;  // the page's, for a part drawn on this thread alone
  int count = 1;
  int edges[kBands + 1] = {};  // rows of `clip` where the bands begin, then its end
  int order[kBands] = {};      // the bands, largest first
  std::atomic<int> next{0};

  fz_irect band(int i) const { return fz_irect{clip.x0, clip.y0 + edges[i], clip.x1, clip.y0 + edges[i + 1]}; }
  void draw(fz_context* ctx, fz_pixmap* pix);
};

// Text drawn into a band goes to the draw device without the glyphs that cannot reach the band's
// rows: each band would otherwise look every glyph of a text that runs down the page up in the
// glyph cache (under its lock) only to clip it away. A glyph's box (as the display list bounds
// it) widened by a margin holds every pixel drawing it can touch. Glyphs of Type 3 fonts, of
// vertical text and of boxes not to be trusted are all kept, and nothing is left out inside a
// tiled pattern's cell, which is drawn in a space of its own.
struct BandText {
  fz_irect band;
  GlyphRows* cache = nullptr;  // the page's, when this thread alone draws its bands
  int tiles = 0;  // depth of tiled pattern cells being drawn
  decltype(fz_device::fill_text) fill_text = nullptr;
  decltype(fz_device::begin_tile) begin_tile = nullptr;
  decltype(fz_device::end_tile) end_tile = nullptr;

  // The band whose draw device this thread is running.
  static inline thread_local BandText* current = nullptr;

  // The first and last rows a glyph may touch; all rows for one whose box is not to be trusted.
  static std::pair<float, float> rows_of(fz_context* ctx, const fz_text_span* span, const fz_text_item& item,
                                         fz_matrix ctm) {
    constexpr std::pair<float, float> kAll{-INFINITY, INFINITY};
    if (!span->font->ft_face || span->font->t3procs || span->wmode) return kAll;
    fz_matrix trm = span->trm;
    trm.e = item.x;
    trm.f = item.y;
    trm = fz_concat(trm, ctm);
    const fz_rect box = fz_bound_glyph(ctx, span->font, item.gid, trm);
    if (std::isnan(box.y0) || std::isnan(box.y1) || fz_is_empty_rect(box) || fz_is_infinite_rect(box)) return kAll;
    const float margin = 2 + 0.1f * fz_matrix_expansion(trm);
    return {box.y0 - margin, box.y1 + margin};
  }
  bool touches(std::pair<float, float> rows) const {
    return rows.second > static_cast<float>(band.y0) && rows.first < static_cast<float>(band.y1);
  }
  // The rows of every glyph drawn of `text`, from the page's cache (filled on first use), or null
  // without one.
  const std::vector<std::pair<float, float>>* cached_rows(fz_context* ctx, const fz_text* text, fz_matrix ctm) {
    if (!cache) return nullptr;
    auto [it, added] = cache->texts.try_emplace(text);
    GlyphRows::Entry& entry = it->second;
    if (added || !entry.complete || std::memcmp(&entry.ctm, &ctm, sizeof ctm) != 0) {
      // Complete only once every glyph is in (bounding one may throw).
      entry.complete = false;
      entry.rows.clear();
      for (const fz_text_span* span = text->head; span; span = span->next) {
        for (int i = 0; i < span->len; ++i) {
          if (span->items[i].gid >= 0) entry.rows.push_back(rows_of(ctx, span, span->items[i], ctm));
        }
      }
      entry.ctm = ctm;
      entry.complete = true;
    }
    return &entry.rows;
  }

  static void filtered_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                                 fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
    BandText* self = current;
    int glyphs = 0, kept = 0;
    const std::vector<std::pair<float, float>>* rows = nullptr;
    if (self->tiles == 0) {
      try {
        rows = self->cached_rows(ctx, text, ctm);
      } catch (const std::bad_alloc&) {
        rows = nullptr;
      }
      for (const fz_text_span* span = text->head; span; span = span->next) {
        for (int i = 0; i < span->len; ++i) {
          if (span->items[i].gid < 0) continue;
          const bool touched = rows ? self->touches((*rows)[glyphs]) : self->touches(rows_of(ctx, span, span->items[i], ctm));
          ++glyphs;
          if (touched) ++kept;
        }
      }
    }
    if (kept == glyphs) {
      self->fill_text(ctx, dev, text, ctm, cs, color, alpha, params);
      return;
    }
    // Drawn with the glyphs kept, in their order: each glyph is drawn on its own.
    fz_text* some = fz_new_text(ctx);
    fz_var(rows);
    fz_try(ctx) {
      int glyph = 0;
      for (const fz_text_span* span = text->head; span; span = span->next) {
        for (int i = 0; i < span->len; ++i) {
          const fz_text_item& item = span->items[i];
          if (item.gid < 0) continue;
          const bool touched = rows ? self->touches((*rows)[glyph]) : self->touches(rows_of(ctx, span, item, ctm));
          ++glyph;
          if (!touched) continue;
          fz_matrix trm = span->trm;
          trm.e = item.x;
          trm.f = item.y;
          fz_show_glyph(ctx, some, span->font, trm, item.gid, item.ucs, span->wmode, span->bidi_level,
                        static_cast<fz_bidi_direction>(span->markup_dir), static_cast<fz_text_language>(span->language));
        }
      }
      self->fill_text(ctx, dev, some, ctm, cs, color, alpha, params);
    }
    fz_always(ctx) { fz_drop_text(ctx, some); }
    fz_catch(ctx) { fz_rethrow(ctx); }
  }
  static int counted_begin_tile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect view, float xstep, float ystep,
                                fz_matrix ctm, int id) {
    ++current->tiles;
    return current->begin_tile(ctx, dev, area, view, xstep, ystep, ctm, id);
  }
  static void counted_end_tile(fz_context* ctx, fz_device* dev) {
    --current->tiles;
    current->end_tile(ctx, dev);
  }

  // Puts the filter in front of the draw device `dev`, for this thread.
  void install(fz_device* dev) {
    fill_text = dev->fill_text;
    begin_tile = dev->begin_tile;
    end_tile = dev->end_tile;
    if (!fill_text || !begin_tile || !end_tile) return;
    dev->fill_text = filtered_fill_text;
    dev->begin_tile = counted_begin_tile;
    dev->end_tile = counted_end_tile;
    current = this;
  }
};

// Draws `list` (recorded in page space) through `ctm` into `area` of `pix`, the text filtered to
// the area when `part` of a larger whole; what was drawn before a failure stays.
void draw_band(fz_context* ctx, fz_display_list* list, fz_matrix ctm, fz_pixmap* pix, fz_irect area, bool part,
               GlyphRows* glyph_rows = nullptr) {
  fz_device* dev = nullptr;
  BandText text{area, glyph_rows};
  fz_var(dev);
  fz_try(ctx) {
    dev = fz_new_draw_device_with_bbox(ctx, fz_identity, pix, &area);
    if (part) text.install(dev);
    fz_run_display_list(ctx, list, dev, ctm, fz_rect_from_irect(area), nullptr);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    BandText::current = nullptr;
  }
  fz_catch(ctx) {}
}

void Bands::draw(fz_context* ctx, fz_pixmap* pix) {
  for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) draw_band(ctx, list, ctm, pix, band(order[i]), part || count > 1, count == 1 ? glyph_rows : nullptr);
}

// Splits `bands->clip` into up to kBands bands that meet only at rows nothing reaches across:
// each meeting row is the one nearest its even place. One band (the whole) when no such rows are
// found, or on failure. The bands are taken largest first, so that the last ones, which one
// thread may end up drawing while the other waits, are the small ones.
// Counts into `crossing` (rows of `clip` + 1 entries, zero) the drawing operations of `list`, drawn
// through `ctm`, that reach across each line between two rows of `clip`: afterwards crossing[r]
// is how many reach across the line above row r. False when they could not be counted (nothing
// is known then); `worth` tells whether drawing the clip in bands on two threads pays.
bool count_crossings(fz_context* ctx, fz_display_list* list, fz_matrix ctm, fz_irect clip, int* crossing,
                     bool* worth) {
  fz_device* dev = nullptr;
  bool counted = false;
  fz_var(dev);
  fz_var(counted);
  fz_try(ctx) {
    dev = CrossingDevice::make(ctx, clip, crossing);
    fz_run_display_list(ctx, list, dev, ctm, fz_rect_from_irect(clip), nullptr);
    fz_close_device(ctx, dev);
    *worth = reinterpret_cast<CrossingDevice*>(dev)->worth_bands();
    counted = true;
  }
  fz_always(ctx) { fz_drop_device(ctx, dev); }
  fz_catch(ctx) {}
  if (counted) {
    for (int r = 1, rows = clip.y1 - clip.y0; r <= rows; ++r) crossing[r] += crossing[r - 1];
  }
  return counted;
}

void choose_bands(fz_context* ctx, Bands* bands) {
  const int rows = bands->clip.y1 - bands->clip.y0;
  bands->count = 1;
  bands->edges[0] = 0;
  bands->edges[1] = rows;
  bands->order[0] = 0;
  int* crossing = static_cast<int*>(std::calloc(static_cast<std::size_t>(rows) + 1, sizeof(int)));
  if (!crossing) return;
  bool worth = false;
  const bool counted = count_crossings(ctx, bands->list, bands->ctm, bands->clip, crossing, &worth) && worth;
  if (counted) {
    int count = 0;
    for (int k = 1; k < kBands; ++k) {
      const int even = rows * k / kBands;
      // The free row nearest `even` after the last edge; a row above it wins a tie.
      for (int d = 0; even - d > bands->edges[count] || even + d < rows; ++d) {
        const int above = even - d, below = even + d;
        const int r = above > bands->edges[count] && crossing[above] == 0 ? above
                      : below > bands->edges[count] && below < rows && crossing[below] == 0 ? below
                                                                                              : -1;
        if (r > 0) {
          bands->edges[++count] = r;
          break;
        }
      }
    }
    bands->edges[++count] = rows;
    bands->count = count;
    for (int i = 0; i < count; ++i) bands->order[i] = i;
    std::stable_sort(bands->order, bands->order + count, [&](int a, int b) {
      return bands->edges[a + 1] - bands->edges[a] > bands->edges[b + 1] - bands->edges[b];
    });
  }
  std::free(crossing);
}

// The helper thread's share: its own context (cloned from the document's) and its own pixmap
// over the same memory; each band writes only its own rows.
struct BandHelp {
  Bands* bands;
  fz_context* ctx;
  const fz_pixmap* like;

  static void run(void* arg) {
    auto* help = static_cast<BandHelp*>(arg);
    fz_context* ctx = help->ctx;
    const fz_pixmap* like = help->like;
    fz_pixmap* pix = nullptr;
    fz_var(pix);
    fz_try(ctx) {
      pix = fz_new_pixmap_with_data(ctx, like->colorspace, like->w, like->h, nullptr, like->alpha,
                                    static_cast<int>(like->stride), like->samples);
      pix->x = like->x;
      pix->y = like->y;
      help->bands->draw(ctx, pix);
    }
    fz_always(ctx) { fz_drop_pixmap(ctx, pix); }
    fz_catch(ctx) {}
  }
};

// Draws `list` through `ctm` into `clip` of `pix` (`part` of the target): in bands on this thread
// and the helper thread when `banded`, the page has rows to cut it at and the helper is free, else
// whole on this thread. Called with the document's lock held.
void draw_list(Document* d, fz_display_list* list, fz_matrix ctm, fz_pixmap* pix, fz_irect clip, bool banded,
               bool part, GlyphRows* glyph_rows) {
  fz_context* ctx = d->ctx;
  Bands bands{list, ctm, clip, part, part ? glyph_rows : nullptr};
  bands.edges[1] = clip.y1 - clip.y0;
  if (banded) choose_bands(ctx, &bands);
  BandHelp help{&bands, nullptr, pix};
  fpdf::HelperThread::Task task{BandHelp::run, &help};
  bool helped = false;
  if (bands.count > 1) {
    // Without a context for it (tried again on the next page), this thread draws it all.
    if (!d->helper_ctx) d->helper_ctx = fz_clone_context(ctx);
    help.ctx = d->helper_ctx;
    if (help.ctx) {
      // A clone takes the antialiasing its context had then; this page's is the context's now.
      fz_set_text_aa_level(help.ctx, fz_text_aa_level(ctx));
      fz_set_graphics_aa_level(help.ctx, fz_graphics_aa_level(ctx));
      d->locks->shared = true;
      helped = g_helper.offer(&task);
      if (!helped) d->locks->shared = false;
    }
  }
  bands.draw(ctx, pix);
  if (helped) {
    g_helper.finish(&task);
    d->locks->shared = false;
  }
}

// Runs the page's contents, and its annotations and widgets when the flags ask for them.
void run_page(fz_context* ctx, pdf_page* page, fz_device* dev, fz_matrix ctm, const char* usage, int flags) {
  pdf_run_page_contents_with_usage(ctx, page, dev, ctm, usage, nullptr);
  if (flags & kFlagAnnot) {
    pdf_run_page_annots_with_usage(ctx, page, dev, ctm, usage, nullptr);
    pdf_run_page_widgets_with_usage(ctx, page, dev, ctm, usage, nullptr);
  }
}

// The page's content recorded in its own space, with the annotations and usage `flags` ask for:
// kept with the page, so that drawing it again (band after band) does not read it again. Called
// with the document's lock held; throws as MuPDF does.
fz_display_list* recorded(fz_context* ctx, Page* p, int flags) {
  const int content = flags & (kFlagAnnot | kFlagPrinting);
  if (p->list && p->list_flags == content) return p->list;
  fz_drop_display_list(ctx, p->list);
  p->list = nullptr;
  p->glyph_rows.texts.clear();
  const char* usage = (flags & kFlagPrinting) ? "Print" : "View";
  fz_display_list* list = fz_new_display_list(ctx, p->bounds);
  fz_device* dev = nullptr;
  fz_var(dev);
  fz_try(ctx) {
    dev = fz_new_list_device(ctx, list);
    // What was recorded before a failure is drawn, as it would have been drawn directly.
    fz_try(ctx) { run_page(ctx, p->page, dev, fz_identity, usage, flags); }
    fz_catch(ctx) {}
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) { fz_drop_device(ctx, dev); }
  fz_catch(ctx) {
    fz_drop_display_list(ctx, list);
    fz_rethrow(ctx);
  }
  p->list = list;
  p->list_flags = content;
  return list;
}

// Page space -> the page turned clockwise by rotate x 90 degrees at the origin -> stretched to
// size_x x size_y.
fz_matrix page_matrix(const Page* p, int size_x, int size_y, int rotate) {
  const float page_w = p->bounds.x1 - p->bounds.x0;
  const float page_h = p->bounds.y1 - p->bounds.y0;
  fz_matrix ctm = fz_concat(fz_translate(-p->bounds.x0, -p->bounds.y0), fz_rotate(90.0f * rotate));
  const fz_rect turned = fz_transform_rect(fz_make_rect(0, 0, page_w, page_h), ctm);
  ctm = fz_concat(ctm, fz_translate(-turned.x0, -turned.y0));
  return fz_concat(ctm, fz_scale(size_x / (turned.x1 - turned.x0), size_y / (turned.y1 - turned.y0)));
}

bool drawable(const Page* p, int size_x, int size_y) {
  return size_x > 0 && size_y > 0 && p->bounds.x1 - p->bounds.x0 > 0 && p->bounds.y1 - p->bounds.y0 > 0;
}

// Offsets further out than this are refused: the target's pixels are then out of reach of int.
constexpr int kMaxOffset = INT_MAX / 4;

}  // namespace

// Draws the page into the rectangle (start_x, start_y, size_x, size_y) of the bitmap, stretched
// to fill it, turned clockwise by rotate × 90 degrees; nothing outside that rectangle changes.
// The page is drawn as the target rectangle at the origin, of which the bitmap shows the part
// at (-start_x, -start_y): a band of rows, drawn into a bitmap of its own at start_y = -top, has
// the pixels of those rows of the page drawn whole, where its edges are rows that
// FPDF_GetPageBandEnd gives.
FPDF_EXPORT void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y,
                                       int size_x, int size_y, int rotate, int flags) {
  auto* b = static_cast<Bitmap*>(bitmap);
  auto* p = static_cast<Page*>(page);
  if (!b || !p || !drawable(p, size_x, size_y)) return;
  if (start_x < -kMaxOffset || start_x > kMaxOffset || start_y < -kMaxOffset || start_y > kMaxOffset) return;

  // In the target's pixels, and (`area`) in the bitmap's.
  const fz_irect clip = fz_intersect_irect(fz_irect{0, 0, size_x, size_y},
                                           fz_irect{-start_x, -start_y, b->width - start_x, b->height - start_y});
  if (fz_is_empty_irect(clip)) return;
  const fz_irect area{clip.x0 + start_x, clip.y0 + start_y, clip.x1 + start_x, clip.y1 + start_y};
  const bool part = clip.x0 > 0 || clip.y0 > 0 || clip.x1 < size_x || clip.y1 < size_y;

  rotate = ((rotate % 4) + 4) % 4;
  const fz_matrix ctm = page_matrix(p, size_x, size_y, rotate);

  const bool rgba = (flags & kFlagReverseByteOrder) != 0;
  const bool three = b->bytes_per_pixel == 3;
  if (!three && !b->alpha && !b->opaque) make_opaque(b, area);
  // MuPDF draws with premultiplied alpha. Over opaque pixels that is the same as PDFium's straight
  // alpha; over transparent ones the page is drawn apart and then put over them.
  const bool straight = b->alpha && !b->opaque && any_transparent(b, area);
  unsigned char* layer = nullptr;
  if (straight) {
    const std::size_t bytes = static_cast<std::size_t>(clip.x1 - clip.x0) * (clip.y1 - clip.y0) * 4;
    layer = static_cast<unsigned char*>(std::calloc(bytes, 1));
    if (!layer) return;
  }

  // A whole target tall enough may be drawn in bands on two threads; a part of it is one band.
  const bool banded = !layer && !part && clip.y1 - clip.y0 >= kBandedRows;
  Document* d = p->owner;
  {
    std::lock_guard lock(d->mutex);
    fz_context* ctx = d->ctx;
    // Without smoothing, edges are hard: a pixel is drawn or not, as printers' own rasterisers
    // draw at their resolution.
    fz_set_text_aa_level(ctx, (flags & kFlagNoSmoothText) ? 0 : d->text_aa);
    fz_set_graphics_aa_level(ctx, (flags & kFlagNoSmoothPath) ? 0 : d->graphics_aa);
    fz_pixmap* pix = nullptr;
    fz_var(pix);
    fz_try(ctx) {
      fz_colorspace* cs = rgba ? fz_device_rgb(ctx) : fz_device_bgr(ctx);
      if (layer) {
        pix = fz_new_pixmap_with_data(ctx, cs, clip.x1 - clip.x0, clip.y1 - clip.y0, nullptr, 1,
                                      (clip.x1 - clip.x0) * 4, layer);
        pix->x = clip.x0;
        pix->y = clip.y0;
      } else {
        // A 3-byte bitmap is an RGB pixmap without alpha, as `mutool draw` draws into.
        pix = fz_new_pixmap_with_data(ctx, cs, b->width, b->height, nullptr, three ? 0 : 1, b->stride,
                                      b->buffer);
        pix->x = -start_x;
        pix->y = -start_y;
      }
      // The page is recorded in its own space and drawn through the matrix, as `mutool draw`
      // does: applying the matrix while the page is read composes it with the content's own
      // matrices in another order, and thin lines can then land a row apart.
      fz_display_list* list = recorded(ctx, p, flags);
      draw_list(d, list, ctm, pix, clip, banded, part, &p->glyph_rows);
    }
    fz_always(ctx) { fz_drop_pixmap(ctx, pix); }
    fz_catch(ctx) {
      // What was drawn before the failure stays, as with PDFium.
    }
  }

  if (layer) {
    composite_over(b, area, layer);
    std::free(layer);
  }
  if (flags & kFlagGrayscale) to_grayscale(b, area, rgba);
}

// Beyond PDFium: where a band of the page drawn as FPDF_RenderPageBitmap draws it into a size_x x
// size_y target (rotate, flags) that begins at row `top` is to end, so that the page drawn band
// by band has the pixels of the page drawn whole: the last row r in (top, top + max_rows] at which
// no drawing operation reaches across from the rows above to the rows below, else the first such
// row after that, else size_y (the rest of the page is one band). Rows outside the target give
// size_y.
FPDF_EXPORT int FPDF_GetPageBandEnd(FPDF_PAGE page, int size_x, int size_y, int rotate, int flags, int top,
                                    int max_rows) {
  auto* p = static_cast<Page*>(page);
  if (!p || !drawable(p, size_x, size_y)) return size_y > 0 ? size_y : 0;
  if (top < 0) top = 0;
  if (top >= size_y) return size_y;
  const std::int64_t want = std::int64_t{top} + std::max(max_rows, 1);
  if (want >= size_y) return size_y;
  rotate = ((rotate % 4) + 4) % 4;
  const Page::Size size{size_x, size_y, rotate, flags & (kFlagAnnot | kFlagPrinting)};
  Document* d = p->owner;
  std::lock_guard lock(d->mutex);
  if (!(p->rows_for == size) || p->free_rows.empty()) {
    p->free_rows.clear();
    p->rows_for = size;
    int* crossing = static_cast<int*>(std::calloc(static_cast<std::size_t>(size_y) + 1, sizeof(int)));
    if (!crossing) return size_y;
    fz_context* ctx = d->ctx;
    bool counted = false, worth = false;
    fz_var(counted);
    fz_try(ctx) {
      fz_display_list* list = recorded(ctx, p, flags);
      counted = count_crossings(ctx, list, page_matrix(p, size_x, size_y, rotate), fz_irect{0, 0, size_x, size_y},
                                crossing, &worth);
    }
    fz_catch(ctx) { counted = false; }
    if (counted) {
      try {
        p->free_rows.assign(static_cast<std::size_t>(size_y) + 1, 0);
        for (int r = 1; r < size_y; ++r) p->free_rows[r] = crossing[r] == 0;
      } catch (const std::bad_alloc&) {
        p->free_rows.clear();
      }
    }
    std::free(crossing);
    if (p->free_rows.empty()) return size_y;
  }
  const int end = static_cast<int>(want);
  for (int r = end; r > top; --r) {
    if (p->free_rows[r]) return r;
  }
  for (int r = end + 1; r < size_y; ++r) {
    if (p->free_rows[r]) return r;
  }
  return size_y;
}
