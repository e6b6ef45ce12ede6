#pragma once
// The pixel data of one PWG raster page, compressed as the format prescribes: each line starts
// with how many times it repeats (0-255: 1-256 identical lines), then runs of pixels, each a
// count byte (0-127: the next pixel 1-128 times; 129-255: 257 - count different pixels follow).
// The bytes are libcups' own; libcups compares pixel by pixel through memcmp calls, which costs
// more than drawing the page, while here runs of grey and RGB pixels longer than a few are
// measured 16 pixels at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zembrit::platform {

// Appends the compressed `lines` rows of `bytes_per_line` bytes (whole pixels of
// `bytes_per_pixel` bytes) to `out`.
void append_pwg_pixels(const std::uint8_t* pixels, std::size_t bytes_per_line, std::size_t lines,
                       std::size_t bytes_per_pixel, std::vector<std::uint8_t>& out);

// The same compression fed one line at a time, for a page that is never held whole: lines
// are compared with the one before, so the output is what append_pwg_pixels gives for the
// lines together.
class PwgLineWriter {
 public:
  PwgLineWriter(std::size_t bytes_per_line, std::size_t bytes_per_pixel, std::vector<std::uint8_t>& out);
  PwgLineWriter(const PwgLineWriter&) = delete;
  PwgLineWriter& operator=(const PwgLineWriter&) = delete;

  void add(const std::uint8_t* line);
  // The same without copying the line: the caller writes it into next_line() and calls
  // add_next(). next_line() starts as `fill` (a line of bytes_per_line) and afterwards holds a line
  // added before, so a caller that rewrites the same bytes of every line keeps the rest as `fill`
  // when every line added by add() is `fill` too. add_middle() relies on the same.
  void use_fill(const std::uint8_t* fill);
  std::uint8_t* next_line() { return next_.data(); }
  void add_next();
  // The line that is use_fill()'s `fill` but for `length` bytes from `offset`, which are `middle`:
  // compared with the line before, and (for a fill of one pixel over and over) compressed from
  // where it lies, without being copied: `middle` must stay as it is until the next add or
  // finish().
  void add_middle(const std::uint8_t* middle, std::size_t offset, std::size_t length);
  // `count` lines that are all `line`: what adding it `count` times gives.
  void add_copies(const std::uint8_t* line, std::size_t count);
  // Makes the line held back the writer's own, so that the memory add_middle() was given may go;
  // the lines written are the same.
  void keep_held() { put_together(); }
  // Writes the last line held back: call it after the last add.
  void finish();

 private:
  void put_together();

  std::size_t bytes_per_line_;
  std::size_t bytes_per_pixel_;
  std::vector<std::uint8_t>& out_;
  std::vector<std::uint8_t> held_;     // the line waiting for its repeat count
  std::vector<std::uint8_t> next_;     // the line being written by the caller
  std::size_t repeat_ = 0;             // how often it came, 0 when none is held
  std::vector<std::uint8_t> encoded_;  // room for one compressed line at its largest
  std::vector<std::uint8_t> fill_;     // use_fill()'s line when it is one pixel over and over
  // The held line as the fill but for its middle, which is the caller's (held_ is not read then).
  const std::uint8_t* middle_ = nullptr;
  std::size_t middle_offset_ = 0;
  std::size_t middle_length_ = 0;
};

// Decodes compressed pixels (as written above) of `lines` rows into `pixels`; false when the
// data does not fill them exactly.
bool decode_pwg_pixels(const std::vector<std::uint8_t>& data, std::size_t bytes_per_line, std::size_t lines,
                       std::size_t bytes_per_pixel, std::uint8_t* pixels);

}  // namespace zembrit::platform
