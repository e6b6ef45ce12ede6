#pragma once
// Small PDF files written by hand for tests, and reading the PAM/PPM pictures that
// `mutool draw` writes for comparisons.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zembrit::testing {

struct PdfPageSpec {
  PdfPageSpec() = default;
  PdfPageSpec(double w, double h, std::string page_content, int rotation = 0,
              std::optional<std::array<double, 4>> crop = std::nullopt)
      : width(w), height(h), content(std::move(page_content)), rotate(rotation), crop_box(crop) {}

  double width = 612;   // MediaBox in points
  double height = 792;
  std::string content;  // content stream; the font /F1 (Helvetica) is available
  int rotate = 0;       // /Rotate
  std::optional<std::array<double, 4>> crop_box;
  // When set, a Square annotation over the whole page whose appearance draws this content, with
  // the annotation flags given (4 = Print, 32 = NoView).
  std::string annotation;
  int annotation_flags = 4;
  // Further entries written as they are into the page dictionary (e.g. a /Group) and into its
  // /Resources (e.g. an /ExtGState).
  std::string page_entries;
  std::string resource_entries;
};

// A well-formed PDF with these pages. `declared_count` replaces the page tree's /Count when set.
std::string make_pdf(const std::vector<PdfPageSpec>& pages,
                     std::optional<int> declared_count = std::nullopt);

// Text and vector graphics over a whole page of the given size (a stand-in for a real letter).
std::string text_and_vector_content(double width, double height, int seed);

struct Picture {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 grey, 3 RGB, 4 RGBA
  std::vector<std::uint8_t> pixels;
};

// Reads a binary PAM (P7) or PPM (P6) file; an empty picture when it cannot.
Picture read_pnm(const std::filesystem::path& path);

// Renders page `page` (1-based) of `pdf` with `mutool draw` and the given extra arguments
// (e.g. "-r 144"), as RGB. An empty picture when mutool fails.
Picture mutool_draw(const std::filesystem::path& pdf, int page, const std::string& arguments);

}  // namespace zembrit::testing
