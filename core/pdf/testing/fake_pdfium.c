/* A stand-in for libpdfium.so in tests. Built once complete and once without each of the 13
 * functions (OMIT = its index). Every document has FAKE_PDFIUM_PAGES pages (default 3) of
 * 72 x 72 points; page FAKE_PDFIUM_FAIL_PAGE (1-based) fails to load. Rendering fills the
 * bitmap with B = page index, G = 0x22, R = 0x33, A = 0xFF (no A in a 3-byte bitmap). Calls are appended, one name per
 * line, to the file FAKE_PDFIUM_TRACE when it is set. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef OMIT
#define OMIT -1
#endif

#define EXPORT __attribute__((visibility("default")))

static void trace(const char* name) {
  const char* path = getenv("FAKE_PDFIUM_TRACE");
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s\n", name);
  fclose(f);
}

static int env_int(const char* name, int fallback) {
  const char* v = getenv(name);
  return v ? atoi(v) : fallback;
}

struct page { int index; };
struct bitmap { int width, height, bytes_per_pixel, stride; unsigned char* buffer; };
static int g_document;

#if OMIT != 0
EXPORT void FPDF_InitLibrary(void) { trace("FPDF_InitLibrary"); }
#endif
#if OMIT != 1
EXPORT void FPDF_DestroyLibrary(void) { trace("FPDF_DestroyLibrary"); }
#endif
#if OMIT != 2
EXPORT void* FPDF_LoadMemDocument(const void* data, int size, const char* password) {
  (void)password;
  trace("FPDF_LoadMemDocument");
  if (size < 4 || memcmp(data, "%PDF", 4) != 0) return NULL;
  return &g_document;
}
#endif
#if OMIT != 3
EXPORT void FPDF_CloseDocument(void* doc) { (void)doc; trace("FPDF_CloseDocument"); }
#endif
#if OMIT != 4
EXPORT int FPDF_GetPageCount(void* doc) {
  (void)doc;
  trace("FPDF_GetPageCount");
  return env_int("FAKE_PDFIUM_PAGES", 3);
}
#endif
#if OMIT != 5
EXPORT void* FPDF_LoadPage(void* doc, int index) {
  (void)doc;
  trace("FPDF_LoadPage");
  if (index + 1 == env_int("FAKE_PDFIUM_FAIL_PAGE", 0)) return NULL;
  struct page* p = malloc(sizeof *p);
  p->index = index;
  return p;
}
#endif
#if OMIT != 6
EXPORT void FPDF_ClosePage(void* page) {
  trace("FPDF_ClosePage");
  free(page);
}
#endif
#if OMIT != 7
EXPORT double FPDF_GetPageWidth(void* page) { (void)page; return 72.0; }
#endif
#if OMIT != 8
EXPORT double FPDF_GetPageHeight(void* page) { (void)page; return 72.0; }
#endif
#if OMIT != 9
EXPORT void* FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride) {
  trace("FPDFBitmap_CreateEx");
  struct bitmap* b = malloc(sizeof *b);
  b->width = width;
  b->height = height;
  b->bytes_per_pixel = format == 2 ? 3 : 4; /* FPDFBitmap_BGR, else B, G, R, A */
  b->stride = stride;
  b->buffer = first_scan;
  return b;
}
#endif
#if OMIT != 10
EXPORT void FPDFBitmap_Destroy(void* bitmap) {
  trace("FPDFBitmap_Destroy");
  free(bitmap);  /* the memory is the caller's */
}
#endif
#if OMIT != 11
EXPORT int FPDFBitmap_FillRect(void* bitmap, int left, int top, int width, int height, unsigned long color) {
  (void)bitmap, (void)left, (void)top, (void)width, (void)height, (void)color;
  return 1;
}
#endif
#if OMIT != 12
EXPORT void FPDF_RenderPageBitmap(void* bitmap, void* page, int x, int y, int w, int h, int rotate,
                                  int flags) {
  char line[96];
  snprintf(line, sizeof line, "FPDF_RenderPageBitmap %d %d %d %d %d 0x%x", x, y, w, h, rotate, flags);
  trace(line);
  struct bitmap* b = bitmap;
  int index = ((struct page*)page)->index;
  /* Blue is the page index, green 0x22, red 0x33; FPDF_REVERSE_BYTE_ORDER (0x10) puts red first. */
  const int red = (flags & 0x10) ? 0 : 2, blue = 2 - red;
  for (int y = 0; y < b->height; ++y) {
    for (int x = 0; x < b->width; ++x) {
      unsigned char* p = b->buffer + (size_t)y * b->stride + (size_t)x * b->bytes_per_pixel;
      p[blue] = (unsigned char)index;
      p[1] = 0x22;
      p[red] = 0x33;
      if (b->bytes_per_pixel == 4) p[3] = 0xFF;
    }
  }
}
#endif
