/*
 * Builds small PDFs and reads back rendered pages for tests. make_pdf lays out numbered objects,
 * records each byte offset, and writes a cross-reference table and trailer from those offsets.
 * text_and_vector_content gives a page a repeatable drawing. mutool_draw renders a page to a PAM
 * file that read_pnm loads into a Picture.
 */
#include "tests/support/pdf_maker.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"

namespace zembrit::testing {

std::string make_pdf(const std::vector<PdfPageSpec>& pages, std::optional<int> declared_count) {
  // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content per page.
  std::vector<std::string> objects;
  std::string kids;
  // Page i is object 4 + 2i and its content stream 5 + 2i, so two pages give kids "4 0 R 6 0 R ".
  for (std::size_t i = 0; i < pages.size(); ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids,
                                declared_count.value_or(static_cast<int>(pages.size()))));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // Annotations (dictionary, then appearance) follow the pages.
  std::vector<std::string> extra;
  // Annotation objects are numbered after all pages. With two pages, one annotated, the annotation
  // is 8 and its appearance 9.
  std::size_t next = 4 + 2 * pages.size();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const PdfPageSpec& p = pages[i];
    std::string page = fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /Font << /F1 3 0 R >> {}"
        ">> /Contents {} 0 R",
        p.width, p.height, p.resource_entries, 5 + 2 * i);
    if (!p.page_entries.empty()) page += " " + p.page_entries;
    if (p.rotate) page += fmt::format(" /Rotate {}", p.rotate);
    if (!p.annotation.empty()) {
      page += fmt::format(" /Annots [{} 0 R]", next);
      extra.push_back(fmt::format(
          "<< /Type /Annot /Subtype /Square /Rect [0 0 {} {}] /F {} /AP << /N {} 0 R >> >>",
          p.width, p.height, p.annotation_flags, next + 1));
      extra.push_back(fmt::format(
          "<< /Type /XObject /Subtype /Form /BBox [0 0 {} {}] /Length {} >>\nstream\n{}\nendstream",
          p.width, p.height, p.annotation.size(), p.annotation));
      next += 2;
    }
    if (p.crop_box) {
      const auto& c = *p.crop_box;
      page += fmt::format(" /CropBox [{} {} {} {}]", c[0], c[1], c[2], c[3]);
    }
    page += " >>";
    objects.push_back(page);
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", p.content.size(),
                                  p.content));
  }
  objects.insert(objects.end(), extra.begin(), extra.end());
  // A comment line of bytes above 127 follows the header, marking the file as binary.
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  // Entry 0 is the free head of the list, so the table counts objects plus one. Every entry is 20
  // bytes: a ten-digit offset, the generation, and "n" or "f".
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return out;
}

std::string text_and_vector_content(double width, double height, int seed) {
  std::string s;
  // A header bar, a frame, a grid of curves, and lines of text.
  s += fmt::format("0.2 0.3 0.7 rg 36 {} {} 40 re f\n", height - 76, width - 72);
  s += fmt::format("0 0 0 RG 1.5 w 30 30 {} {} re S\n", width - 60, height - 60);
  for (int i = 0; i < 12; ++i) {
    const double y = 120 + i * 20.0;
    // Stroke colours vary with i and seed. For i = 1 and seed 0 the red part is 37 % 10 / 10 =
    // 0.7.
    s += fmt::format("{} {} {} RG 0.8 w 40 {} m {} {} {} {} {} {} c S\n", (i * 37 + seed) % 10 / 10.0,
                     (i * 53 + seed) % 10 / 10.0, (i * 71 + seed) % 10 / 10.0, y, width / 3,
                     y + 30, width * 2 / 3, y - 30, width - 40, y);
  }
  s += "0 g BT /F1 24 Tf 48 " + fmt::format("{}", height - 66) + " Td (Invoice " +
       std::to_string(seed) + ") Tj ET\n";
  s += "BT /F1 10 Tf 12 TL 48 " + fmt::format("{}", height - 110) + " Td\n";
  for (int line = 0; line < 40; ++line) {
    // The ' operator moves down by the 12-point leading set with TL before showing each line.
    s += fmt::format("(Line {} of page {}: The quick brown fox jumps over the lazy dog 0123456789.) '\n",
                     line + 1, seed);
  }
  s += "ET\n";
  return s;
}

Picture read_pnm(const std::filesystem::path& path) {
  const std::string data = read_file(path);
  Picture picture;
  std::istringstream in(data);
  std::string magic;
  in >> magic;
  if (magic == "P7") {
    std::string key;
    int maxval = 0;
    // Header keys other than the four read here have the rest of their line skipped. The header
    // ends at ENDHDR.
    while (in >> key && key != "ENDHDR") {
      if (key == "WIDTH") in >> picture.width;
      else if (key == "HEIGHT") in >> picture.height;
      else if (key == "DEPTH") in >> picture.channels;
      else if (key == "MAXVAL") in >> maxval;
      else std::getline(in, key);
    }
    // Skips the single whitespace byte between the header and the pixel data.
    in.get();
  } else if (magic == "P6") {
    int maxval = 0;
    in >> picture.width >> picture.height >> maxval;
    in.get();
    picture.channels = 3;
  } else {
    return {};
  }
  // One byte per sample is assumed: a 2 by 3 RGB picture is 18 bytes. Data shorter than that gives
  // an empty Picture.
  const std::size_t size = static_cast<std::size_t>(picture.width) * picture.height * picture.channels;
  const auto start = static_cast<std::size_t>(in.tellg());
  if (start + size > data.size()) return {};
  picture.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                        data.begin() + static_cast<std::ptrdiff_t>(start + size));
  return picture;
}

Picture mutool_draw(const std::filesystem::path& pdf, int page, const std::string& arguments) {
  TempDir dir("mutool-draw");
  const auto out = dir / "page.pam";
  const std::string command = fmt::format("mutool draw -q -c rgb -F pam -o '{}' {} '{}' {} 2>/dev/null",
                                          out.string(), arguments, pdf.string(), page);
  // A failed render gives an empty Picture rather than reading a file that may not exist.
  if (std::system(command.c_str()) != 0) return {};
  return read_pnm(out);
}

}  // namespace zembrit::testing
