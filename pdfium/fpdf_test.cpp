// libpdfium.so against `mutool draw` and PDFium's documented behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/pdf_maker.h"
#include "tests/support/temp_dir.h"

extern "C" {
void FPDF_InitLibrary();
void FPDF_DestroyLibrary();
unsigned long FPDF_GetLastError();
void* FPDF_LoadMemDocument(const void* data, int size, const char* password);
void FPDF_CloseDocument(void* document);
int FPDF_GetPageCount(void* document);
void* FPDF_LoadPage(void* document, int index);
void FPDF_ClosePage(void* page);
double FPDF_GetPageWidth(void* page);
double FPDF_GetPageHeight(void* page);
void* FPDFBitmap_Create(int width, int height, int alpha);
void FPDFBitmap_Destroy(void* bitmap);
void* FPDFBitmap_GetBuffer(void* bitmap);
void* FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride);
int FPDFBitmap_FillRect(void* bitmap, int left, int top, int width, int height, unsigned long color);
void FPDF_RenderPageBitmap(void* bitmap, void* page, int start_x, int start_y, int size_x,
                           int size_y, int rotate, int flags);
int FPDF_GetPageBandEnd(void* page, int size_x, int size_y, int rotate, int flags, int top, int max_rows);
}

namespace {

using zembrit::testing::PdfPageSpec;
using zembrit::testing::Picture;

constexpr unsigned long kErrFormat = 3;
constexpr unsigned long kErrPassword = 4;
constexpr int kAnnotPrinting = 0x801;
constexpr int kReverseByteOrder = 0x10;

const std::string kDrawing =
    "1 0 0 rg 10 10 60 80 re f\n"
    "0 0.5 1 RG 4 w 20 150 m 130 200 l S\n"
    "0 g BT /F1 24 Tf 15 120 Td (Hello) Tj ET\n";

struct Document {
  std::string data;
  void* handle = nullptr;
  explicit Document(std::string bytes, const char* password = nullptr) : data(std::move(bytes)) {
    handle = FPDF_LoadMemDocument(data.data(), static_cast<int>(data.size()), password);
  }
  ~Document() {
    if (handle) FPDF_CloseDocument(handle);
  }
};

struct Bitmap {
  int width, height;
  void* handle;
  Bitmap(int w, int h, std::uint8_t fill) : width(w), height(h), handle(FPDFBitmap_Create(w, h, 1)) {
    std::memset(FPDFBitmap_GetBuffer(handle), fill, static_cast<std::size_t>(w) * h * 4);
  }
  ~Bitmap() { FPDFBitmap_Destroy(handle); }
  std::uint8_t* pixel(int x, int y) {
    return static_cast<std::uint8_t*>(FPDFBitmap_GetBuffer(handle)) + (y * width + x) * 4;
  }
};

// Pixels of an R, G, B, A bitmap that differ at all from the RGB reference of its size, and
// pixels that are not white.
std::pair<std::size_t, std::size_t> compare_exactly(Bitmap& b, const Picture& reference) {
  std::size_t different = 0, drawn = 0;
  for (int y = 0; y < b.height; ++y) {
    for (int x = 0; x < b.width; ++x) {
      const std::uint8_t* p = b.pixel(x, y);
      const std::uint8_t* r = &reference.pixels[(static_cast<std::size_t>(y) * b.width + x) * 3];
      if (p[0] != r[0] || p[1] != r[1] || p[2] != r[2]) ++different;
      if (p[0] != 255 || p[1] != 255 || p[2] != 255) ++drawn;
    }
  }
  return {different, drawn};
}

// Share of pixels whose B, G, R differ from the RGB reference by more than 8.
double share_different(Bitmap& b, const Picture& reference) {
  std::size_t over = 0;
  for (int y = 0; y < b.height; ++y) {
    for (int x = 0; x < b.width; ++x) {
      const std::uint8_t* p = b.pixel(x, y);
      const std::uint8_t* r = &reference.pixels[(y * reference.width + x) * 3];
      if (std::abs(p[2] - r[0]) > 8 || std::abs(p[1] - r[1]) > 8 || std::abs(p[0] - r[2]) > 8) ++over;
    }
  }
  return static_cast<double>(over) / (b.width * b.height);
}

class FpdfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FPDF_InitLibrary(); }
  static void TearDownTestSuite() { FPDF_DestroyLibrary(); }
  zembrit::testing::TempDir dir_{"fpdf"};
};

TEST_F(FpdfTest, PageSizesInPoints) {
  const struct {
    const char* name;
    PdfPageSpec page;
    double width, height;
  } cases[] = {
      {"letter", {612, 792, ""}, 612, 792},
      {"rotated 90", {612, 792, "", 90}, 792, 612},
      {"rotated 270", {200, 100, "", 270}, 100, 200},
      {"crop box", {612, 792, "", 0, std::array<double, 4>{10, 20, 310, 420}}, 300, 400},
  };
  for (const auto& c : cases) {
    Document doc(zembrit::testing::make_pdf({c.page}));
    ASSERT_NE(doc.handle, nullptr) << c.name;
    ASSERT_EQ(FPDF_GetPageCount(doc.handle), 1);
    void* page = FPDF_LoadPage(doc.handle, 0);
    ASSERT_NE(page, nullptr);
    EXPECT_DOUBLE_EQ(FPDF_GetPageWidth(page), c.width) << c.name;
    EXPECT_DOUBLE_EQ(FPDF_GetPageHeight(page), c.height) << c.name;
    FPDF_ClosePage(page);
  }
}

TEST_F(FpdfTest, RendersAsMutoolDraws) {
  const struct {
    const char* name;
    PdfPageSpec page;
    int width, height, rotate;
    std::string mutool_args;
  } cases[] = {
      {"page at 144 dpi", {144, 216, kDrawing}, 288, 432, 0, "-r 144"},
      {"text and vector page", {612, 792, zembrit::testing::text_and_vector_content(612, 792, 1)},
       1224, 1584, 0, "-r 144"},
      {"stretched", {144, 216, kDrawing}, 288, 288, 0, "-w 288 -h 288 -f"},
      {"rotated by the caller", {144, 216, kDrawing}, 432, 288, 1, "-r 144 -R 90"},
      {"upside down", {144, 216, kDrawing}, 288, 432, 2, "-r 144 -R 180"},
      {"page with /Rotate", {144, 216, kDrawing, 270}, 432, 288, 0, "-r 144"},
  };
  for (const auto& c : cases) {
    const std::string pdf = zembrit::testing::make_pdf({c.page});
    const auto file = dir_ / "page.pdf";
    zembrit::testing::write_file(file, pdf);
    Document doc(pdf);
    void* page = FPDF_LoadPage(doc.handle, 0);
    ASSERT_NE(page, nullptr) << c.name;
    Bitmap bitmap(c.width, c.height, 0xFF);
    FPDF_RenderPageBitmap(bitmap.handle, page, 0, 0, c.width, c.height, c.rotate, kAnnotPrinting);
    FPDF_ClosePage(page);
    const Picture reference = zembrit::testing::mutool_draw(file, 1, c.mutool_args);
    ASSERT_EQ(reference.width, c.width) << c.name;
    ASSERT_EQ(reference.height, c.height) << c.name;
    EXPECT_LE(share_different(bitmap, reference), 0.001) << c.name;
  }
}

TEST_F(FpdfTest, PagesWithATransparencyGroupRenderAsMutoolDraws) {
  // The page group is always kept: with another blend mode or a grey group the isolated group
  // shows (a Difference over nothing is the colour itself, not white minus it), and even with
  // Normal blending, edges drawn into the group and then put over white round otherwise.
  const std::string kIsolated = "/Group << /S /Transparency /I true /CS /DeviceRGB >>";
  const std::string kOverlap =
      "0 0 1 rg 10 10 60 60 re f\n"
      "/G0 gs 1 0 0 rg 40 40 60 60 re f\n"
      "0 g BT /F1 20 Tf 5 80 Td (Group) Tj ET\n";
  const struct {
    const char* name;
    std::string page_entries, resource_entries;
  } cases[] = {
      {"normal blending, half opaque", kIsolated, "/ExtGState << /G0 << /ca 0.5 >> >>"},
      {"normal blending, no colour space", "/Group << /S /Transparency >>", "/ExtGState << /G0 << /BM /Normal >> >>"},
      {"difference", kIsolated, "/ExtGState << /G0 << /BM /Difference >> >>"},
      {"multiply among normal", kIsolated, "/ExtGState << /G0 << /BM [/Normal /Multiply] >> /G1 << /ca 1 >> >>"},
      {"grey group", "/Group << /S /Transparency /I true /CS /DeviceGray >>", "/ExtGState << /G0 << /ca 0.5 >> >>"},
  };
  for (const auto& c : cases) {
    PdfPageSpec spec{108, 108, kOverlap};
    spec.page_entries = c.page_entries;
    spec.resource_entries = c.resource_entries;
    const std::string pdf = zembrit::testing::make_pdf({spec});
    const auto file = dir_ / "group.pdf";
    zembrit::testing::write_file(file, pdf);
    Document doc(pdf);
    void* page = FPDF_LoadPage(doc.handle, 0);
    ASSERT_NE(page, nullptr) << c.name;
    // Large enough for the group's memory to come from the pool's mapped blocks.
    Bitmap bitmap(648, 648, 0xFF);
    FPDF_RenderPageBitmap(bitmap.handle, page, 0, 0, 648, 648, 0, kAnnotPrinting);
    FPDF_ClosePage(page);
    const Picture reference = zembrit::testing::mutool_draw(file, 1, "-r 432");
    ASSERT_EQ(reference.width, 648) << c.name;
    EXPECT_LE(share_different(bitmap, reference), 0.001) << c.name;
  }
}

TEST_F(FpdfTest, DrawsOnlyIntoTheTargetRectangle) {
  Document doc(zembrit::testing::make_pdf({{72, 72, "1 0 0 rg 0 0 72 72 re f"}}));
  void* page = FPDF_LoadPage(doc.handle, 0);
  Bitmap bitmap(100, 100, 0x40);
  FPDF_RenderPageBitmap(bitmap.handle, page, 10, 20, 50, 30, 0, 0);
  FPDF_ClosePage(page);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 100; ++x) {
      const bool inside = x >= 10 && x < 60 && y >= 20 && y < 50;
      const std::uint8_t* p = bitmap.pixel(x, y);
      const std::array<int, 4> got{p[0], p[1], p[2], p[3]};
      const std::array<int, 4> want = inside ? std::array<int, 4>{0, 0, 255, 255}
                                             : std::array<int, 4>{0x40, 0x40, 0x40, 0x40};
      ASSERT_EQ(got, want) << x << "," << y;
    }
  }
}

TEST_F(FpdfTest, KeepsStraightAlphaAndByteOrder) {
  // Left half red, right half empty; the bitmap starts half-transparent grey.
  Document doc(zembrit::testing::make_pdf({{72, 72, "1 0 0 rg 0 0 36 72 re f"}}));
  void* page = FPDF_LoadPage(doc.handle, 0);
  Bitmap bgra(72, 72, 0x80);
  FPDF_RenderPageBitmap(bgra.handle, page, 0, 0, 72, 72, 0, 0);
  Bitmap rgba(72, 72, 0xFF);
  FPDF_RenderPageBitmap(rgba.handle, page, 0, 0, 72, 72, 0, kReverseByteOrder);
  FPDF_ClosePage(page);
  const std::uint8_t* red = bgra.pixel(10, 36);
  EXPECT_EQ((std::array<int, 4>{red[0], red[1], red[2], red[3]}), (std::array<int, 4>{0, 0, 255, 255}));
  const std::uint8_t* untouched = bgra.pixel(60, 36);
  EXPECT_EQ((std::array<int, 4>{untouched[0], untouched[1], untouched[2], untouched[3]}),
            (std::array<int, 4>{0x80, 0x80, 0x80, 0x80}));
  const std::uint8_t* swapped = rgba.pixel(10, 36);
  EXPECT_EQ((std::array<int, 4>{swapped[0], swapped[1], swapped[2], swapped[3]}),
            (std::array<int, 4>{255, 0, 0, 255}));
}

TEST_F(FpdfTest, DrawsIntoCallerMemoryFilledByFillRect) {
  // The same page on a filled bitmap of the caller's memory (with row padding) and on one of our
  // own filled by hand: the same pixels; the padding and a later partial fill behave.
  Document doc(zembrit::testing::make_pdf({{72, 72, kDrawing}}));
  void* page = FPDF_LoadPage(doc.handle, 0);
  constexpr int kSide = 150, kStride = kSide * 4 + 8;
  std::vector<std::uint8_t> memory(static_cast<std::size_t>(kStride) * kSide, 0x11);
  void* own = FPDFBitmap_CreateEx(kSide, kSide, 4, memory.data(), kStride);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(FPDFBitmap_CreateEx(kSide, kSide, 1, memory.data(), kStride), nullptr);  // grey: not offered
  EXPECT_EQ(FPDFBitmap_CreateEx(kSide, kSide, 4, memory.data(), kSide * 4 - 1), nullptr);
  EXPECT_EQ(FPDFBitmap_CreateEx(kSide, kSide, 2, memory.data(), kSide * 3 - 1), nullptr);
  ASSERT_EQ(FPDFBitmap_FillRect(own, 0, 0, kSide, kSide, 0xFFFFFFFFul), 1);
  FPDF_RenderPageBitmap(own, page, 0, 0, kSide, kSide, 0, kAnnotPrinting | kReverseByteOrder);
  Bitmap reference(kSide, kSide, 0xFF);
  FPDF_RenderPageBitmap(reference.handle, page, 0, 0, kSide, kSide, 0, kAnnotPrinting | kReverseByteOrder);
  FPDF_ClosePage(page);
  for (int y = 0; y < kSide; ++y) {
    ASSERT_EQ(std::memcmp(memory.data() + static_cast<std::size_t>(y) * kStride, reference.pixel(0, y), kSide * 4), 0) << y;
    ASSERT_EQ(memory[static_cast<std::size_t>(y) * kStride + kSide * 4], 0x11) << y;  // padding untouched
  }
  // 0xAARRGGBB, stored B, G, R, A; only inside the bitmap.
  ASSERT_EQ(FPDFBitmap_FillRect(own, kSide - 1, kSide - 1, 5, 5, 0x80102030ul), 1);
  const std::uint8_t* corner = memory.data() + static_cast<std::size_t>(kSide - 1) * kStride + (kSide - 1) * 4;
  EXPECT_EQ((std::array<int, 5>{corner[0], corner[1], corner[2], corner[3], corner[4]}),
            (std::array<int, 5>{0x30, 0x20, 0x10, 0x80, 0x11}));
  FPDFBitmap_Destroy(own);
}

TEST_F(FpdfTest, LargeFillsHaveTheBytesOfAFillRowByRow) {
  // Fills of a few MB are shared between two threads in pieces of rows: every byte inside the
  // rectangle has the colour (B, G, R, A; B, G, R for 3 bytes), every byte outside and the row
  // padding keep theirs, whatever the rows where pieces meet.
  const struct {
    const char* name;
    int format, width, height, stride_padding;
    int left, top, w, h;
    unsigned long color;
  } cases[] = {
      {"whole, white, 3 bytes", 2, 1201, 900, 1, 0, 0, 1201, 900, 0xFFFFFFFFul},
      {"whole, a colour, 4 bytes", 4, 1000, 700, 0, 0, 0, 1000, 700, 0x80102030ul},
      {"rows not a multiple of the pieces", 2, 1500, 1000, 3, 0, 3, 1500, 797, 0xFF405060ul},
      {"past every edge", 4, 1100, 1000, 8, -7, -9, 2000, 2000, 0xFFFFFFFFul},
      {"a column", 4, 1000, 3000, 0, 400, 0, 700, 3000, 0x00000000ul},
  };
  for (const auto& c : cases) {
    const int n = c.format == 2 ? 3 : 4;
    const int stride = c.width * n + c.stride_padding;
    std::vector<std::uint8_t> memory(static_cast<std::size_t>(stride) * c.height, 0x11);
    std::vector<std::uint8_t> expected = memory;
    const std::uint8_t pixel[4] = {static_cast<std::uint8_t>(c.color), static_cast<std::uint8_t>(c.color >> 8),
                                   static_cast<std::uint8_t>(c.color >> 16), static_cast<std::uint8_t>(c.color >> 24)};
    for (int y = std::max(c.top, 0); y < std::min(c.top + c.h, c.height); ++y) {
      for (int x = std::max(c.left, 0); x < std::min(c.left + c.w, c.width); ++x) {
        std::memcpy(&expected[static_cast<std::size_t>(y) * stride + x * n], pixel, n);
      }
    }
    void* bitmap = FPDFBitmap_CreateEx(c.width, c.height, c.format, memory.data(), stride);
    ASSERT_NE(bitmap, nullptr) << c.name;
    EXPECT_EQ(FPDFBitmap_FillRect(bitmap, c.left, c.top, c.w, c.h, c.color), 1) << c.name;
    FPDFBitmap_Destroy(bitmap);
    EXPECT_TRUE(memory == expected) << c.name;
  }
}

TEST_F(FpdfTest, AnnotationsFollowTheRenderFlags) {
  constexpr int kAnnot = 0x01, kPrinting = 0x800;
  constexpr int kPrint = 4, kNoView = 32;
  const struct {
    int annotation_flags, render_flags;
    bool drawn;
  } cases[] = {
      {kPrint, 0, false},
      {kPrint, kAnnot, true},
      {kPrint, kAnnot | kPrinting, true},
      {0, kAnnot, true},
      {0, kAnnot | kPrinting, false},
      {kNoView, kAnnot, false},
      {kNoView | kPrint, kAnnot | kPrinting, true},
  };
  for (const auto& c : cases) {
    PdfPageSpec spec(72, 72, "");
    spec.annotation = "0 0 1 rg 0 0 72 72 re f";
    spec.annotation_flags = c.annotation_flags;
    Document doc(zembrit::testing::make_pdf({spec}));
    void* page = FPDF_LoadPage(doc.handle, 0);
    ASSERT_NE(page, nullptr);
    Bitmap bitmap(72, 72, 0xFF);
    FPDF_RenderPageBitmap(bitmap.handle, page, 0, 0, 72, 72, 0, c.render_flags);
    FPDF_ClosePage(page);
    const std::uint8_t* p = bitmap.pixel(36, 36);
    const std::array<int, 3> want = c.drawn ? std::array<int, 3>{255, 0, 0} : std::array<int, 3>{255, 255, 255};
    EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), want)
        << "annotation flags " << c.annotation_flags << ", render flags " << c.render_flags;
  }
}

TEST_F(FpdfTest, RefusesWhatIsNotAReadablePdf) {
  const struct {
    const char* name;
    std::string data;
    unsigned long error;
  } cases[] = {
      {"empty", "", kErrFormat},
      {"text", "just some words, no PDF at all\n", kErrFormat},
      {"header only", "%PDF-1.7\n", kErrFormat},
      {"png bytes", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1", 20), kErrFormat},
  };
  for (const auto& c : cases) {
    Document doc(c.data);
    EXPECT_EQ(doc.handle, nullptr) << c.name;
    EXPECT_EQ(FPDF_GetLastError(), c.error) << c.name;
  }
  EXPECT_EQ(FPDF_LoadMemDocument("x", -1, nullptr), nullptr);
  // A proper document with an empty page tree opens and has no pages.
  Document empty(zembrit::testing::make_pdf({}));
  ASSERT_NE(empty.handle, nullptr);
  EXPECT_EQ(FPDF_GetPageCount(empty.handle), 0);
  EXPECT_EQ(FPDF_LoadPage(empty.handle, 0), nullptr);
}

TEST_F(FpdfTest, EncryptedDocumentsNeedTheirPassword) {
  const auto plain = dir_ / "plain.pdf";
  const auto locked = dir_ / "locked.pdf";
  zembrit::testing::write_file(plain, zembrit::testing::make_pdf({{72, 72, kDrawing}}));
  const std::string command = "qpdf --encrypt secret owner 256 -- '" + plain.string() + "' '" +
                              locked.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string bytes = zembrit::testing::read_file(locked);
  Document without(bytes);
  EXPECT_EQ(without.handle, nullptr);
  EXPECT_EQ(FPDF_GetLastError(), kErrPassword);
  Document wrong(bytes, "guess");
  EXPECT_EQ(wrong.handle, nullptr);
  Document right(bytes, "secret");
  ASSERT_NE(right.handle, nullptr);
  EXPECT_EQ(FPDF_GetPageCount(right.handle), 1);
}

TEST_F(FpdfTest, PagesOutsideTheDocumentDoNotLoad) {
  // The page tree claims three pages and holds two.
  Document doc(zembrit::testing::make_pdf({{72, 72, ""}, {72, 72, ""}}, 3));
  ASSERT_NE(doc.handle, nullptr);
  for (int index : {-1, 2, 3, 1000}) EXPECT_EQ(FPDF_LoadPage(doc.handle, index), nullptr) << index;
  void* second = FPDF_LoadPage(doc.handle, 1);
  EXPECT_NE(second, nullptr);
  // Closing the document first is tolerated: the page keeps it until it is closed.
  FPDF_CloseDocument(doc.handle);
  doc.handle = nullptr;
  EXPECT_DOUBLE_EQ(FPDF_GetPageWidth(second), 72);
  FPDF_ClosePage(second);
}

TEST_F(FpdfTest, BitmapsOfImpossibleSizesAreRefused) {
  for (auto [w, h] : std::vector<std::pair<int, int>>{{0, 10}, {10, 0}, {-5, 10}, {1 << 30, 4}, {65536, 65536}}) {
    EXPECT_EQ(FPDFBitmap_Create(w, h, 1), nullptr) << w << "x" << h;
  }
}

TEST_F(FpdfTest, DocumentsRenderInParallel) {
  const std::string pdf = zembrit::testing::make_pdf(
      {{612, 792, zembrit::testing::text_and_vector_content(612, 792, 7)}});
  auto render = [&](std::vector<std::uint8_t>& out) {
    Document doc(pdf);
    void* page = FPDF_LoadPage(doc.handle, 0);
    Bitmap bitmap(612, 792, 0xFF);
    FPDF_RenderPageBitmap(bitmap.handle, page, 0, 0, 612, 792, 0, kAnnotPrinting);
    FPDF_ClosePage(page);
    const auto* p = static_cast<std::uint8_t*>(FPDFBitmap_GetBuffer(bitmap.handle));
    out.assign(p, p + 612 * 792 * 4);
  };
  std::vector<std::uint8_t> alone;
  render(alone);
  std::vector<std::vector<std::uint8_t>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { render(r); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r == alone);
}

TEST_F(FpdfTest, TallPagesDrawnInBandsHaveThePixelsMutoolDrawsWhole) {
  // A target of 512 rows or more is drawn in bands on two threads. A letter of text, curves and
  // fills, whose frame, glyphs, lines and curves cross the bands' edges, has the pixels `mutool
  // draw` gives for the page drawn whole, to the last bit: at 300 dpi, at the size printing places
  // it at, and turned by the page's /Rotate (its frame's sides then run the other way).
  const struct {
    int rotate, width, height;
  } cases[] = {{0, 2479, 3508}, {0, 2453, 3471}, {90, 3508, 2479}};
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + " turned " +
                             std::to_string(c.rotate);
    const std::string pdf = zembrit::testing::make_pdf(
        {{595, 842, zembrit::testing::text_and_vector_content(595, 842, 4), c.rotate}});
    const auto file = dir_ / "letter.pdf";
    zembrit::testing::write_file(file, pdf);
    const Picture reference = zembrit::testing::mutool_draw(
        file, 1, "-w " + std::to_string(c.width) + " -h " + std::to_string(c.height) + " -f");
    ASSERT_EQ(reference.width, c.width) << name;
    ASSERT_EQ(reference.height, c.height) << name;
    Document doc(pdf);
    void* page = FPDF_LoadPage(doc.handle, 0);
    ASSERT_NE(page, nullptr);
    Bitmap bitmap(c.width, c.height, 0xFF);
    FPDF_RenderPageBitmap(bitmap.handle, page, 0, 0, c.width, c.height, 0, kAnnotPrinting | kReverseByteOrder);
    FPDF_ClosePage(page);
    const auto [different, drawn] = compare_exactly(bitmap, reference);
    EXPECT_EQ(different, 0u) << name;
    EXPECT_GT(drawn, static_cast<std::size_t>(c.width) * c.height / 50) << name;
  }
}

// A picture (an inline image of 4 x 3 pixels stretched over a third of the page) between text,
// and a line from corner to corner that every row of the page meets.
std::string picture_content(double width, double height) {
  return zembrit::testing::text_and_vector_content(width, height, 7) +
         "q 300 0 0 200 150 320 cm BI /W 4 /H 3 /BPC 8 /CS /RGB /F /AHx ID\n"
         "FF000000FF000000FFFFFF00 00FFFF FF00FF 808080 C0C0C0 102030 405060 708090 A0B0C0 D0E0F0>\nEI Q\n";
}
const std::string kCornerToCorner = "0 0 1 RG 2 w 20 20 m 575 822 l S\n";

TEST_F(FpdfTest, PagesDrawnBandByBandHaveThePixelsOfThePageDrawnWhole) {
  // Each band drawn into a bitmap of its own rows at start_y = -top, its edges where
  // FPDF_GetPageBandEnd puts them: together they are the page drawn whole, to the last bit, with
  // smoothing and without, for text and curves, a picture, the page turned by its /Rotate or by
  // the caller (its curves then run down the page: few rows to cut at), stretched to another
  // aspect, a line no band edge can cut (one band), and every page of real documents.
  constexpr int kHard = 0x5000;
  const struct {
    const char* name;
    zembrit::testing::PdfPageSpec page;
    int width, height, rotate, flags;
    int least_bands;  // bands of at most 200 rows where nothing stands across the cuts
  } cases[] = {
      {"letter", {595, 842, zembrit::testing::text_and_vector_content(595, 842, 4)}, 2479, 3508, 0, kHard, 12},
      {"letter smoothed", {595, 842, zembrit::testing::text_and_vector_content(595, 842, 4)}, 2479, 3508, 0, 0, 12},
      {"picture", {595, 842, picture_content(595, 842)}, 2453, 3471, 0, kHard, 8},
      {"page turned by /Rotate", {595, 842, zembrit::testing::text_and_vector_content(595, 842, 2), 90}, 3508, 2479,
       0, kHard, 2},
      {"page turned by the caller", {595, 842, zembrit::testing::text_and_vector_content(595, 842, 3)}, 1754, 1240, 1,
       kHard, 2},
      {"letter stretched onto A4", {612, 792, zembrit::testing::text_and_vector_content(612, 792, 5)}, 2549, 3605, 0,
       kHard, 12},
      {"corner to corner", {595, 842, kCornerToCorner}, 1240, 1754, 0, kHard, 1},
  };
  for (const auto& c : cases) {
    const std::string pdf = zembrit::testing::make_pdf({c.page});
    Document doc(pdf);
    void* page = FPDF_LoadPage(doc.handle, 0);
    ASSERT_NE(page, nullptr) << c.name;
    const int flags = kAnnotPrinting | kReverseByteOrder | c.flags;
    Bitmap whole(c.width, c.height, 0xFF);
    FPDF_RenderPageBitmap(whole.handle, page, 0, 0, c.width, c.height, c.rotate, flags);
    int bands = 0;
    std::size_t different = 0;
    int first_row = -1;
    for (int top = 0; top < c.height; ++bands) {
      const int end = FPDF_GetPageBandEnd(page, c.width, c.height, c.rotate, flags, top, 200);
      ASSERT_GT(end, top) << c.name;
      ASSERT_LE(end, c.height) << c.name;
      Bitmap band(c.width, end - top, 0xFF);
      FPDF_RenderPageBitmap(band.handle, page, 0, -top, c.width, c.height, c.rotate, flags);
      for (int y = top; y < end; ++y) {
        if (std::memcmp(band.pixel(0, y - top), whole.pixel(0, y), static_cast<std::size_t>(c.width) * 4) != 0) {
          if (different++ == 0) first_row = y;
        }
      }
      top = end;
    }
    FPDF_ClosePage(page);
    EXPECT_EQ(different, 0u) << c.name << ": " << different << " rows differ, the first " << first_row;
    EXPECT_GE(bands, c.least_bands) << c.name << ": " << bands << " bands";
    if (c.least_bands == 1) {
      EXPECT_EQ(bands, 1) << c.name;
    }
  }
  // Every page of real documents: forms, the CUPS test page (a transparency group), manuals.
  int documents = 0;
  for (const char* file : {"/usr/share/cups/data/default-testpage.pdf", "/usr/share/cups/data/form_english.pdf",
                           "/usr/share/doc/libtasn1-doc/libtasn1.pdf",
                           "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"}) {
    const std::string pdf = zembrit::testing::read_file(file);
    if (pdf.empty()) continue;  // not on this machine
    ++documents;
    Document doc(pdf);
    ASSERT_NE(doc.handle, nullptr) << file;
    const int flags = kAnnotPrinting | kReverseByteOrder | kHard;
    for (int index = 0, pages = FPDF_GetPageCount(doc.handle); index < pages; ++index) {
      const std::string name = std::string(file) + " page " + std::to_string(index + 1);
      void* page = FPDF_LoadPage(doc.handle, index);
      ASSERT_NE(page, nullptr) << name;
      const int width = static_cast<int>(FPDF_GetPageWidth(page) * (300 / 72.0f));
      const int height = static_cast<int>(FPDF_GetPageHeight(page) * (300 / 72.0f));
      Bitmap whole(width, height, 0xFF);
      FPDF_RenderPageBitmap(whole.handle, page, 0, 0, width, height, 0, flags);
      std::size_t different = 0;
      for (int top = 0; top < height;) {
        const int end = FPDF_GetPageBandEnd(page, width, height, 0, flags, top, 280);
        ASSERT_GT(end, top) << name;
        Bitmap band(width, end - top, 0xFF);
        FPDF_RenderPageBitmap(band.handle, page, 0, -top, width, height, 0, flags);
        for (int y = top; y < end; ++y) {
          different += std::memcmp(band.pixel(0, y - top), whole.pixel(0, y), static_cast<std::size_t>(width) * 4) != 0;
        }
        top = end;
      }
      FPDF_ClosePage(page);
      EXPECT_EQ(different, 0u) << name << ": rows differ";
    }
  }
  EXPECT_GT(documents, 0);
}

TEST_F(FpdfTest, PagesWithoutSmoothingHaveThePixelsMutoolDrawsWithoutAntialiasing) {
  // FPDF_RENDER_NO_SMOOTHTEXT and FPDF_RENDER_NO_SMOOTHPATH, together or alone, draw what `mutool
  // draw` draws with no bits of antialiasing for text, shapes or both, to the last bit: a letter of
  // text and curves tall enough to be drawn in bands, and the CUPS test page (a transparency
  // group); without either flag, mutool's default smoothing.
  constexpr int kNoSmoothText = 0x1000, kNoSmoothPath = 0x4000;
  const auto letter = dir_ / "letter.pdf";
  zembrit::testing::write_file(
      letter, zembrit::testing::make_pdf({{595, 842, zembrit::testing::text_and_vector_content(595, 842, 4)}}));
  const struct {
    std::string file;
    int width, height, flags;
    const char* mutool_aa;
  } cases[] = {
      {letter.string(), 2479, 3508, kNoSmoothText | kNoSmoothPath, "-A 0"},
      {letter.string(), 2479, 3508, kNoSmoothText, "-A 8/0"},
      {letter.string(), 2479, 3508, kNoSmoothPath, "-A 0/8"},
      {letter.string(), 2479, 3508, 0, "-A 8"},
      {"/usr/share/cups/data/default-testpage.pdf", 2480, 3507, kNoSmoothText | kNoSmoothPath, "-A 0"},
  };
  int compared = 0;
  for (const auto& c : cases) {
    const std::string pdf = zembrit::testing::read_file(c.file);
    if (pdf.empty()) continue;  // not on this machine
    const std::string name = c.file + " with " + c.mutool_aa;
    Document doc(pdf);
    ASSERT_NE(doc.handle, nullptr) << name;
    void* page = FPDF_LoadPage(doc.handle, 0);
    ASSERT_NE(page, nullptr) << name;
    Bitmap bitmap(c.width, c.height, 0xFF);
    FPDF_RenderPageBitmap(bitmap.handle, page, 0, 0, c.width, c.height, 0, kAnnotPrinting | kReverseByteOrder | c.flags);
    FPDF_ClosePage(page);
    const Picture reference = zembrit::testing::mutool_draw(
        c.file, 1, "-w " + std::to_string(c.width) + " -h " + std::to_string(c.height) + " -f " + c.mutool_aa);
    ASSERT_EQ(reference.width, c.width) << name;
    ASSERT_EQ(reference.height, c.height) << name;
    const auto [different, drawn] = compare_exactly(bitmap, reference);
    EXPECT_EQ(different, 0u) << name;
    EXPECT_GT(drawn, static_cast<std::size_t>(c.width) * c.height / 100) << name;
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

// A real document the PDF benchmark reads, and a resolution the engine draws it at: pages with a
// transparency group (the CUPS test page and forms), pages of text and rules, and tall pages
// drawn in bands. One case each, so that the documents are compared side by side.
struct RealDocument {
  const char* label;  // the case's name
  const char* file;
  float dpi;
};

void PrintTo(const RealDocument& document, std::ostream* os) { *os << document.label; }

class FpdfRealDocumentTest : public FpdfTest, public ::testing::WithParamInterface<RealDocument> {};

// Every page of the document, at the size the engine draws it, has the pixels `mutool draw` gives
// for it, to the last bit.
TEST_P(FpdfRealDocumentTest, HasThePixelsMutoolDraws) {
  const RealDocument& c = GetParam();
  const std::string pdf = zembrit::testing::read_file(c.file);
  if (pdf.empty()) GTEST_SKIP() << c.file << " is not on this machine";
  Document doc(pdf);
  ASSERT_NE(doc.handle, nullptr) << c.file;
  const int pages = FPDF_GetPageCount(doc.handle);
  ASSERT_GT(pages, 0) << c.file;
  // As the engine sizes a page: its points at the resolution, cut to whole pixels.
  std::vector<std::pair<int, int>> sizes;
  for (int index = 0; index < pages; ++index) {
    void* page = FPDF_LoadPage(doc.handle, index);
    ASSERT_NE(page, nullptr) << c.file << " page " << index + 1;
    sizes.emplace_back(static_cast<int>(FPDF_GetPageWidth(page) * (c.dpi / 72.0f)),
                       static_cast<int>(FPDF_GetPageHeight(page) * (c.dpi / 72.0f)));
    FPDF_ClosePage(page);
  }
  // mutool reads the document once for all pages when they are of one size.
  const bool one_size = std::all_of(sizes.begin(), sizes.end(), [&](const auto& s) { return s == sizes[0]; });
  if (one_size) {
    const std::string command = "mutool draw -q -c rgb -F pam -o '" + (dir_ / "page-%d.pam").string() + "' -w " +
                                std::to_string(sizes[0].first) + " -h " + std::to_string(sizes[0].second) +
                                " -f '" + c.file + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  for (int index = 0; index < pages; ++index) {
    const std::string name = std::string(c.file) + " page " + std::to_string(index + 1) + " at " +
                             std::to_string(static_cast<int>(c.dpi)) + " dpi";
    const auto [width, height] = sizes[index];
    void* page = FPDF_LoadPage(doc.handle, index);
    ASSERT_NE(page, nullptr) << name;
    Bitmap bitmap(width, height, 0xFF);
    FPDF_RenderPageBitmap(bitmap.handle, page, 0, 0, width, height, 0, kAnnotPrinting | kReverseByteOrder);
    FPDF_ClosePage(page);
    const Picture reference =
        one_size ? zembrit::testing::read_pnm(dir_ / ("page-" + std::to_string(index + 1) + ".pam"))
                 : zembrit::testing::mutool_draw(c.file, index + 1,
                                                 "-w " + std::to_string(width) + " -h " + std::to_string(height) + " -f");
    ASSERT_EQ(reference.width, width) << name;
    ASSERT_EQ(reference.height, height) << name;
    ASSERT_EQ(reference.channels, 3) << name;
    std::size_t different = 0;
    int first_row = -1;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = bitmap.pixel(x, y);
        const std::uint8_t* r = &reference.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
        if (p[0] != r[0] || p[1] != r[1] || p[2] != r[2]) {
          if (different++ == 0) first_row = y;
        }
      }
    }
    EXPECT_EQ(different, 0u) << name << " (first differing row " << first_row << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(
    , FpdfRealDocumentTest,
    ::testing::Values(RealDocument{"cups_test_page_300_dpi", "/usr/share/cups/data/default-testpage.pdf", 300},
                      RealDocument{"cups_test_page_203_dpi", "/usr/share/cups/data/default-testpage.pdf", 203},
                      RealDocument{"english_form_300_dpi", "/usr/share/cups/data/form_english.pdf", 300},
                      RealDocument{"english_form_203_dpi", "/usr/share/cups/data/form_english.pdf", 203},
                      RealDocument{"russian_form_300_dpi", "/usr/share/cups/data/form_russian.pdf", 300},
                      RealDocument{"libtasn1_manual_300_dpi", "/usr/share/doc/libtasn1-doc/libtasn1.pdf", 300},
                      RealDocument{"shared_mime_info_spec_300_dpi",
                                   "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf", 300}),
    [](const auto& info) { return std::string(info.param.label); });

// Pages drawn into a 3-byte bitmap (B, G, R; R, G, B with the reversed byte order), of the
// caller's memory with padded rows or of our own, have the pixels `mutool draw` gives, to the last
// bit: the CUPS test page (a transparency group) at both resolutions, a form, and a letter tall
// enough to be drawn in bands. The row padding stays untouched.
TEST_F(FpdfTest, OpaqueBitmapsHaveThePixelsMutoolDraws) {
  const auto letter = dir_ / "letter.pdf";
  zembrit::testing::write_file(
      letter, zembrit::testing::make_pdf({{595, 842, zembrit::testing::text_and_vector_content(595, 842, 4)}}));
  const struct {
    std::string file;
    int width, height;
    bool own_memory;
  } cases[] = {
      {"/usr/share/cups/data/default-testpage.pdf", 2550, 3300, false},
      {"/usr/share/cups/data/default-testpage.pdf", 1725, 2233, true},
      {"/usr/share/cups/data/form_english.pdf", 2550, 3300, false},
      {letter.string(), 2479, 3508, false},
  };
  int compared = 0;
  for (const auto& c : cases) {
    const std::string pdf = zembrit::testing::read_file(c.file);
    if (pdf.empty()) continue;  // not on this machine
    const std::string name = c.file + " at " + std::to_string(c.width) + "x" + std::to_string(c.height);
    Document doc(pdf);
    ASSERT_NE(doc.handle, nullptr) << name;
    void* page = FPDF_LoadPage(doc.handle, 0);
    ASSERT_NE(page, nullptr) << name;
    const int stride = c.own_memory ? c.width * 3 : c.width * 3 + 5;
    std::vector<std::uint8_t> memory(static_cast<std::size_t>(stride) * c.height, 0x11);
    void* bitmap = FPDFBitmap_CreateEx(c.width, c.height, 2, c.own_memory ? nullptr : memory.data(), stride);
    ASSERT_NE(bitmap, nullptr) << name;
    ASSERT_EQ(FPDFBitmap_FillRect(bitmap, 0, 0, c.width, c.height, 0xFFFFFFFFul), 1);
    FPDF_RenderPageBitmap(bitmap, page, 0, 0, c.width, c.height, 0, kAnnotPrinting | kReverseByteOrder);
    FPDF_ClosePage(page);
    const auto* pixels = static_cast<const std::uint8_t*>(FPDFBitmap_GetBuffer(bitmap));
    ASSERT_EQ(pixels == memory.data(), !c.own_memory) << name;
    const Picture reference = zembrit::testing::mutool_draw(
        c.file, 1, "-w " + std::to_string(c.width) + " -h " + std::to_string(c.height) + " -f");
    ASSERT_EQ(reference.width, c.width) << name;
    ASSERT_EQ(reference.height, c.height) << name;
    ASSERT_EQ(reference.channels, 3) << name;
    std::size_t different = 0, drawn = 0, padding = 0;
    for (int y = 0; y < c.height; ++y) {
      const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * stride;
      const std::uint8_t* want = &reference.pixels[static_cast<std::size_t>(y) * c.width * 3];
      if (std::memcmp(row, want, static_cast<std::size_t>(c.width) * 3) != 0) {
        for (int x = 0; x < c.width * 3; x += 3) different += std::memcmp(row + x, want + x, 3) != 0;
      }
      for (int x = 0; x < c.width * 3; ++x) drawn += row[x] != 255;
      for (int x = c.width * 3; x < stride; ++x) padding += row[x] != 0x11;
    }
    EXPECT_EQ(different, 0u) << name;
    EXPECT_GT(drawn, 0u) << name;
    EXPECT_EQ(padding, 0u) << name;
    FPDFBitmap_Destroy(bitmap);
    ++compared;
  }
  EXPECT_GT(compared, 0);

  // Without the reversed byte order, a red square is stored B, G, R.
  Document doc(zembrit::testing::make_pdf({{72, 72, "1 0 0 rg 0 0 72 72 re f"}}));
  void* page = FPDF_LoadPage(doc.handle, 0);
  std::vector<std::uint8_t> memory(72 * 72 * 3, 0);
  void* bitmap = FPDFBitmap_CreateEx(72, 72, 2, memory.data(), 72 * 3);
  ASSERT_EQ(FPDFBitmap_FillRect(bitmap, 0, 0, 72, 72, 0xFF102030ul), 1);
  EXPECT_EQ((std::array<int, 3>{memory[0], memory[1], memory[2]}), (std::array<int, 3>{0x30, 0x20, 0x10}));
  FPDF_RenderPageBitmap(bitmap, page, 0, 0, 72, 72, 0, kAnnotPrinting);
  FPDF_ClosePage(page);
  EXPECT_EQ((std::array<int, 3>{memory[0], memory[1], memory[2]}), (std::array<int, 3>{0, 0, 255}));
  FPDFBitmap_Destroy(bitmap);
}

TEST_F(FpdfTest, ExportsOnlyFpdfFunctions) {
  const auto library = zembrit::testing::build_dir() / "lib" / "libpdfium.so";
  const std::string command = "nm -D --defined-only '" + library.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string text(line);
    const auto space = text.find_last_of(' ');
    std::string name = text.substr(space + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    names.insert(name);
  }
  const std::set<std::string> expected = {
      "FPDF_InitLibrary",     "FPDF_DestroyLibrary", "FPDF_GetLastError",    "FPDF_LoadMemDocument",
      "FPDF_CloseDocument",   "FPDF_GetPageCount",   "FPDF_LoadPage",        "FPDF_ClosePage",
      "FPDF_GetPageWidth",    "FPDF_GetPageHeight",  "FPDFBitmap_Create",    "FPDFBitmap_Destroy",
      "FPDFBitmap_GetBuffer", "FPDF_RenderPageBitmap", "FPDFBitmap_CreateEx", "FPDFBitmap_FillRect",
      "FPDF_ReleaseKeptMemory", "FPDF_GetPageBandEnd"};
  EXPECT_EQ(names, expected);
}

}  // namespace
