/*
 * Decodes a CUPS/PWG raster stream held in memory into pages: read_source feeds cupsRasterOpenIO
 * from a Source cursor over the string, and read_raster reads each page header and then that
 * page's rows into one buffer per page.
 */
#include "tests/support/pwg_raster.h"

#include <algorithm>
#include <cstring>

namespace zembrit::testing {

namespace {

struct Source {
  const std::string* data;
  // Bytes handed to the CUPS reader so far; it never passes the string's size.
  size_t offset = 0;
};

ssize_t read_source(void* ctx, unsigned char* buffer, size_t length) {
  auto* s = static_cast<Source*>(ctx);
  // Copies at most what is left after offset, so once the string is used up the reader gets 0,
  // which marks the end of the stream.
  const size_t n = std::min(length, s->data->size() - s->offset);
  std::memcpy(buffer, s->data->data() + s->offset, n);
  s->offset += n;
  return static_cast<ssize_t>(n);
}

}  // namespace

std::vector<RasterPage> read_raster(const std::string& data) {
  Source source{&data};
  std::vector<RasterPage> pages;
  cups_raster_t* r = cupsRasterOpenIO(read_source, &source, CUPS_RASTER_READ);
  if (!r) return pages;
  RasterPage page;
  while (cupsRasterReadHeader2(r, &page.header)) {
    // One buffer of cupsBytesPerLine × cupsHeight bytes filled row by row; for example, 2400 bytes
    // per line and 3300 rows give 7,920,000 bytes.
    page.pixels.resize(static_cast<size_t>(page.header.cupsBytesPerLine) * page.header.cupsHeight);
    for (unsigned y = 0; y < page.header.cupsHeight; ++y) {
      cupsRasterReadPixels(r, page.pixels.data() + static_cast<size_t>(y) * page.header.cupsBytesPerLine,
                           page.header.cupsBytesPerLine);
    }
    pages.push_back(page);
  }
  cupsRasterClose(r);
  return pages;
}

}  // namespace zembrit::testing
