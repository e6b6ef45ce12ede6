/*
 * Checks the format rules case by case, with inputs given as literal bytes, and checks that the
 * page count comes from the PDF's page tree. The image headers are followed by bytes that are not
 * UTF-8, so they get past the text check and reach the signature lookup.
 */
#include "executor/format.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace zembrit::executor {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Each case gives data, path and the earlier type. The earlier type is kept only when neither the
// PDF header, nor UTF-8, nor a signature decides, as in the last case.
TEST(DetectFormat, ContentDecides) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  const std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
  // Headers followed by pixel bytes that are no UTF-8.
  const std::string gif = std::string("GIF89a\x01\0\x01\0\x80\0\0", 13) + "\xff\xfe";
  const std::string tiff = std::string("II*\0\x08\0\0\0", 8) + "\xff\xfe\xfd";
  const std::string bmp =
      std::string("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\x18\0", 30) + "\xff\xfe";
  struct Case {
    std::string data;
    std::string path;
    std::string before;
    std::string format;
  } cases[] = {
      {"%PDF-1.4 only ascii", "a.bin", "text/plain", "application/pdf"},
      {"hello, w\xc3\xb6rld", "a.txt", "application/pdf", "text/plain"},
      {"", "empty", "application/pdf", "text/plain"},
      {"^XA^FDx^FS^XZ", "label.zpl", "application/pdf", "application/vnd.cups-raw"},
      {"^XA^FDx^FS^XZ", "label.ZPL", "application/pdf", "text/plain"},
      {png, "x", "application/pdf", "image/png"},
      {jpeg, "x", "application/pdf", "image/jpeg"},
      {gif, "x", "application/pdf", "image/gif"},
      {tiff, "x", "application/pdf", "image/tiff"},
      {bmp, "x", "application/pdf", "image/bmp"},
      {std::string("\x01\xff\xfe\x02\x80\x81", 6), "x", "application/x-keep", "application/x-keep"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_format(bytes(c.data), c.path, c.before), c.format) << c.path << " " << c.format;
  }
}

// Data that no rule recognises are reported at error level, while a signature match leaves a debug
// line.
TEST(DetectFormat, UnknownContentIsLogged) {
  testing::LogCapture logs;
  detect_format(bytes(std::string("\x01\xff\xfe\x02", 4)), "x", "image/png");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to infer mime type"));
  logs.clear();
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  detect_format(bytes(png), "x", "");
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Inferred file type: ")) << logs.text();
}

// The page tree's /Count claims 1 but lists three page objects, and the result is 3. Text and
// empty data give no count.
TEST(PdfPageCount, CountsThePageTreeAndRefusesOtherData) {
  const std::string pdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
      "2 0 obj<</Type/Pages/Kids[3 0 R 4 0 R 5 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 10 10]>>endobj\n"
      "4 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 10 10]>>endobj\n"
      "5 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 10 10]>>endobj\n"
      "trailer<</Root 1 0 R>>\n%%EOF\n";
  EXPECT_EQ(pdf_page_count(bytes(pdf)), 3);
  EXPECT_EQ(pdf_page_count(bytes("not a pdf at all")), std::nullopt);
  EXPECT_EQ(pdf_page_count(bytes("")), std::nullopt);
}

}  // namespace
}  // namespace zembrit::executor
