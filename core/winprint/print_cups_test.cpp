// Print-Job requests printed through a private cupsd: RAW bytes, PDF and image documents as PWG
// raster pages, and PDF labels as ZPL.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "ipp/codec.h"
#include "pdf/render.h"
#include "tests/support/cupsd.h"
#include "tests/support/log_capture.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/pwg_raster.h"
#include "tests/support/temp_dir.h"
#include "winprint/image.h"
#include "winprint/print_job.h"
#include "winprint/raw_print.h"
#include "winprint/print_test_util.h"

namespace zembrit::winprint {
namespace {

using ipp::Value;
using testing::PrivateCupsd;

using testing::RasterPage;
using testing::read_raster;

// The smallest rectangle holding every non-white pixel: left, top, right, bottom (inclusive).
std::array<int, 4> ink_box(const RasterPage& page) {
  std::array<int, 4> box{-1, -1, -1, -1};
  for (unsigned y = 0; y < page.header.cupsHeight; ++y) {
    for (unsigned x = 0; x < page.header.cupsWidth; ++x) {
      if (page.white(x, y)) continue;
      if (box[0] < 0 || static_cast<int>(x) < box[0]) box[0] = static_cast<int>(x);
      if (box[1] < 0) box[1] = static_cast<int>(y);
      box[2] = std::max(box[2], static_cast<int>(x));
      box[3] = static_cast<int>(y);
    }
  }
  return box;
}

// A Print-Job request as the job engine builds it, sent through the codec and back.
ipp::Message print_request(const std::string& printer, std::string_view data,
                           std::vector<std::pair<std::string, Value>> job_attributes) {
  ipp::Message m = ipp::Message::request(ipp::op::print_job, 5);
  auto& op = m.add_group(ipp::group_tag::operation);
  op.set("attributes-charset", Value::charset("utf-8"));
  op.set("attributes-natural-language", Value::natural_language("en"));
  op.set("printer-uri", Value::uri("ipp://localhost/printers/" + printer));
  op.set("job-name", Value::name("Test job"));
  auto& job = m.add_group(ipp::group_tag::job);
  for (auto& [name, value] : job_attributes) job.set(name, value);
  m.data.assign(data.begin(), data.end());
  auto bytes = ipp::encode(m);
  EXPECT_TRUE(bytes) << bytes.error().message;
  auto decoded = ipp::decode(*bytes);
  EXPECT_TRUE(decoded) << decoded.error().message;
  return std::move(*decoded);
}

std::vector<std::pair<std::string, Value>> attributes(const char* format, const char* media, int copies = 1) {
  return {{"document-format", Value::mime_media_type(format)},
          {"media", Value::keyword(media)},
          {"copies", Value::integer(copies)},
          {"print-quality", Value::enumeration(4)}};
}

class PrintCups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cups_ = new PrivateCupsd();
    ASSERT_TRUE(cups_->ok()) << cups_->error();
    ASSERT_TRUE(cups_->add_ppd_queue("Office"));
    ASSERT_TRUE(cups_->add_ppd_queue("Zebra_ZD420"));
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }
  void SetUp() override { test::use_built_pdfium(); }

  // Prints and returns the jobs captured for it.
  std::vector<testing::CapturedJob> print(ipp::Message request, size_t jobs = 1) {
    const size_t before = cups_->captured().size();
    auto response = print_job(std::move(request));
    EXPECT_TRUE(response) << response.error().message;
    if (!response) return {};
    EXPECT_EQ(response->code, ipp::status::successful_ok) << logs.text() << cups_->error_log();
    EXPECT_EQ(response->request_id, 5);
    auto captured = cups_->wait_for_jobs(before + jobs);
    EXPECT_TRUE(captured) << captured.error().message << cups_->error_log();
    if (!captured) return {};
    return {captured->begin() + static_cast<std::ptrdiff_t>(before), captured->end()};
  }

  static PrivateCupsd* cups_;
  testing::LogCapture logs;
};

PrivateCupsd* PrintCups::cups_ = nullptr;

TEST_F(PrintCups, RawBytesArriveUnchangedOncePerCopy) {
  std::string data;
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 256; ++b) data += static_cast<char>(b);
  data += "^XA^FO50,50^FDraw^FS^XZ";
  const auto jobs = print(print_request("Office", data, attributes("application/vnd.cups-raw", "iso_a4_210x297mm", 2)), 2);
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& job : jobs) {
    EXPECT_EQ(job.queue, "Office");
    EXPECT_EQ(job.title, "Test job");
    EXPECT_EQ(job.data, data);
  }
}

TEST_F(PrintCups, PdfPagesArriveAsRasterFittedAndCentred) {
  // Two A4 pages, blue and green, each with a red square at its top-left corner.
  const std::string corner = " 1 0 0 rg 0 792 50 50 re f";
  const std::string pdf = testing::make_pdf(
      {{595, 842, "0 0 1 rg 0 0 595 842 re f" + corner}, {595, 842, "0 1 0 rg 0 0 595 842 re f" + corner}});
  const auto jobs = print(print_request("Office", pdf, attributes("application/pdf", "iso_a4_210x297mm", 2)));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].content_type, "image/pwg-raster");
  // The queue makes the two copies: each page is sent once.
  EXPECT_EQ(jobs[0].copies, 2);
  const auto pages = read_raster(jobs[0].data);
  ASSERT_EQ(pages.size(), 2u);
  for (size_t i = 0; i < pages.size(); ++i) {
    const RasterPage& page = pages[i];
    EXPECT_STREQ(page.header.cupsPageSizeName, "iso_a4_210x297mm");
    EXPECT_EQ(page.header.HWResolution[0], 300u);
    ASSERT_EQ(page.header.cupsWidth, 2480u);
    ASSERT_EQ(page.header.cupsHeight, 3507u);
    // The 2479 x 3508 rendering fits the page height: 2478 x 3507, drawn at 0.99 as
    // 2453 x 3471 from (13, 18).
    EXPECT_EQ(ink_box(page), (std::array<int, 4>{13, 18, 13 + 2453 - 1, 18 + 3471 - 1})) << "page " << i;
    const auto* fill = page.pixel(1240, 1750);
    const bool blue = i % 2 == 0;
    EXPECT_EQ(fill[0], 0);
    EXPECT_EQ(fill[1], blue ? 0 : 255) << "page " << i;
    EXPECT_EQ(fill[2], blue ? 255 : 0) << "page " << i;
    const auto* mark = page.pixel(30, 35);
    EXPECT_EQ(std::tuple(mark[0], mark[1], mark[2]), std::tuple(255, 0, 0)) << "page " << i;
  }
}

TEST_F(PrintCups, PdfPagesArriveWithThePixelsMutoolDrawsWithHardEdges) {
  // A page of text, lines and curves reaches the queue with the pixels `mutool draw` gives for it
  // at its placed size without antialiasing, to the last bit, on white: edges are drawn hard, as
  // printers and CUPS' own filters draw them.
  testing::TempDir dir("print-cups-pixels");
  const auto file = dir / "letter.pdf";
  const std::string pdf = testing::make_pdf({{595, 842, testing::text_and_vector_content(595, 842, 3)}});
  testing::write_file(file, pdf);
  const auto jobs = print(print_request("Office", pdf, attributes("application/pdf", "iso_a4_210x297mm")));
  ASSERT_EQ(jobs.size(), 1u);
  const auto pages = read_raster(jobs[0].data);
  ASSERT_EQ(pages.size(), 1u);
  const RasterPage& page = pages[0];
  ASSERT_EQ(std::tuple(page.header.cupsWidth, page.header.cupsHeight, page.header.cupsNumColors),
            std::tuple(2480u, 3507u, 3u));
  // Placed as in the test above: 2453 x 3471 from (13, 18).
  const testing::Picture reference = testing::mutool_draw(file, 1, "-w 2453 -h 3471 -f -A 0");
  ASSERT_EQ(std::tuple(reference.width, reference.height), std::tuple(2453, 3471));
  std::size_t different = 0, drawn = 0;
  for (unsigned y = 0; y < page.header.cupsHeight; ++y) {
    for (unsigned x = 0; x < page.header.cupsWidth; ++x) {
      const bool inside = x >= 13 && x < 13 + 2453 && y >= 18 && y < 18 + 3471;
      const std::uint8_t white[3] = {255, 255, 255};
      const std::uint8_t* want =
          inside ? &reference.pixels[(static_cast<std::size_t>(y - 18) * 2453 + (x - 13)) * 3] : white;
      different += std::memcmp(page.pixel(x, y), want, 3) != 0;
      drawn += !page.white(x, y);
    }
  }
  EXPECT_EQ(different, 0u);
  EXPECT_GT(drawn, 2480u * 3507 / 100);
}

TEST_F(PrintCups, CopiesGoToTheQueueAsTheJobsCopiesWithEachPageSentOnce) {
  // As `lp -n` sends them: the job's copies, and the same count in every page header, collated
  // as the request asks (collated unless it asks otherwise; one page needs no collating).
  const std::string page = "0 0 0 rg 100 100 200 200 re f";
  const struct {
    const char* name;
    int pages, copies;
    const char* handling;  // multiple-document-handling, or none
    bool collated;
  } cases[] = {
      {"one page, 10 copies", 1, 10, nullptr, false},
      {"two pages, 3 copies", 2, 3, nullptr, true},
      {"two pages, 3 uncollated copies", 2, 3, "separate-documents-uncollated-copies", false},
  };
  for (const auto& c : cases) {
    auto job_attributes = attributes("application/pdf", "iso_a4_210x297mm", c.copies);
    if (c.handling) job_attributes.emplace_back("multiple-document-handling", Value::keyword(c.handling));
    const auto jobs = print(print_request("Office", testing::make_pdf(std::vector<testing::PdfPageSpec>(
                                                        static_cast<size_t>(c.pages), {595, 842, page})),
                                          job_attributes));
    ASSERT_EQ(jobs.size(), 1u) << c.name;
    EXPECT_EQ(jobs[0].copies, c.copies) << c.name;
    const auto pages = read_raster(jobs[0].data);
    ASSERT_EQ(pages.size(), static_cast<size_t>(c.pages)) << c.name;
    // PWG raster has no collate field: the job says it.
    for (const auto& p : pages) EXPECT_EQ(p.header.NumCopies, static_cast<unsigned>(c.copies)) << c.name;
    if (c.pages > 1) {
      EXPECT_NE(jobs[0].options.find(c.collated ? "multiple-document-handling=separate-documents-collated-copies"
                                                : "multiple-document-handling=separate-documents-uncollated-copies"),
                std::string::npos)
          << c.name << ": " << jobs[0].options;
    }
  }
}

TEST_F(PrintCups, TheRequestedPaperReachesThePrinter) {
  const std::string pdf = testing::make_pdf({{612, 1008, "0 0 0 rg 0 0 612 1008 re f"}});
  const auto jobs = print(print_request("Office", pdf, attributes("application/pdf", "na_legal_8.5x14in")));
  ASSERT_EQ(jobs.size(), 1u);
  const auto pages = read_raster(jobs[0].data);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_STREQ(pages[0].header.cupsPageSizeName, "na_legal_8.5x14in");
  EXPECT_EQ(pages[0].header.cupsWidth, 2550u);
  EXPECT_EQ(pages[0].header.cupsHeight, 4200u);
  // 2549 x 4199 fitted to 2549 x 4200, at 0.99: 2523 x 4158 from (13, 21).
  EXPECT_EQ(ink_box(pages[0]), (std::array<int, 4>{13, 21, 13 + 2523 - 1, 21 + 4158 - 1}));
}

// Every paper size the window offers reaches the raster as that size, on a queue that has them all
// (and custom sizes, for 4 x 6 in).
TEST_F(PrintCups, EveryPaperTheWindowOffersReachesTheRaster) {
  testing::PpdQueueOptions queue;
  queue.media = {"A4", "A5", "Letter", "Legal", "Env10"};
  queue.custom_sizes = true;
  ASSERT_TRUE(cups_->add_ppd_queue("Window_Papers", queue));
  const struct {
    const char* media;
    unsigned width, height;  // the page in points, as the raster header holds it
  } cases[] = {
      {"A4", 595, 842}, {"A5", 420, 595}, {"Letter", 612, 792},
      {"Legal", 612, 1008}, {"Envelope", 297, 684}, {"Custom.4x6", 288, 432},
  };
  const std::string pdf = testing::make_pdf({{595, 842, "0 0 0 rg 0 0 595 842 re f"}});
  for (const auto& c : cases) {
    const auto jobs = print(print_request("Window_Papers", pdf, attributes("application/pdf", c.media)));
    ASSERT_EQ(jobs.size(), 1u) << c.media;
    const auto pages = read_raster(jobs[0].data);
    ASSERT_EQ(pages.size(), 1u) << c.media;
    EXPECT_NEAR(pages[0].header.PageSize[0], c.width, 1) << c.media;
    EXPECT_NEAR(pages[0].header.PageSize[1], c.height, 1) << c.media;
    EXPECT_NEAR(pages[0].header.cupsWidth, c.width * 300 / 72.0, 2) << c.media;
    EXPECT_NEAR(pages[0].header.cupsHeight, c.height * 300 / 72.0, 2) << c.media;
  }
}

TEST_F(PrintCups, AnImageIsOnePage) {
  // 400 x 300, left half red, right half blue, on Letter.
  pdf::PageImage picture = test::solid(400, 300, 0, 0, 255);
  for (std::uint32_t y = 0; y < 300; ++y)
    for (std::uint32_t x = 0; x < 200; ++x) {
      auto* p = &picture.pixels[(y * 400 + x) * 4];
      p[0] = 255;
      p[2] = 0;
    }
  auto jpeg = encode_image(picture, ".jpg[Q=100,subsample_mode=off]");
  ASSERT_TRUE(jpeg);
  const auto jobs = print(print_request("Office", std::string(jpeg->begin(), jpeg->end()),
                                        attributes("image/jpeg", "na_letter_8.5x11in")));
  ASSERT_EQ(jobs.size(), 1u);
  const auto pages = read_raster(jobs[0].data);
  ASSERT_EQ(pages.size(), 1u);
  const RasterPage& page = pages[0];
  EXPECT_STREQ(page.header.cupsPageSizeName, "na_letter_8.5x11in");
  ASSERT_EQ(page.header.cupsWidth, 2550u);
  ASSERT_EQ(page.header.cupsHeight, 3300u);
  // Wider than the page: the full width times 0.99, height by the aspect ratio, centred.
  const auto box = ink_box(page);
  const int width = box[2] - box[0] + 1, height = box[3] - box[1] + 1;
  EXPECT_NEAR(width, 2550 * 0.99, 2.0);
  EXPECT_NEAR(height, 2550 * 0.75 * 0.99, 2.0);
  EXPECT_LE(std::abs(box[0] - (2549 - box[2])), 1);
  EXPECT_LE(std::abs(box[1] - (3299 - box[3])), 1);
  const int mid_y = (box[1] + box[3]) / 2;
  const auto* left = page.pixel(box[0] + 10, mid_y);
  const auto* right = page.pixel(box[2] - 10, mid_y);
  EXPECT_GT(left[0], 240);
  EXPECT_LT(left[2], 15);
  EXPECT_LT(right[0], 15);
  EXPECT_GT(right[2], 240);
}

TEST_F(PrintCups, PdfToAZebraQueueArrivesAsZpl) {
  // 4 x 6 in with a black square, a bar and text; the document format says raw.
  const std::string pdf = testing::make_pdf(
      {{288, 432,
        "0 0 0 rg 36 300 100 100 re f 20 40 248 12 re f BT /F1 28 Tf 40 200 Td (ZEMBRIT) Tj ET"}});
  const auto jobs = print(print_request("Zebra_ZD420", pdf, attributes("application/vnd.cups-raw", "Custom.4x6in")));
  ASSERT_EQ(jobs.size(), 1u);
  const std::string& zpl = jobs[0].data;
  ASSERT_TRUE(zpl.starts_with("^XA^MMT^PW812^LL1218^LS0^FO0,0^GFA,124236,124236,102,")) << zpl.substr(0, 80);
  ASSERT_TRUE(zpl.ends_with("^FS^XZ"));
  const auto label = test::read_label(zpl);
  ASSERT_EQ(label.width, 812u);
  ASSERT_EQ(label.height, 1218u);

  // Against the page as PDFium renders it at 203 dpi, thresholded.
  auto rendered = pdf::render_pdf_to_images(test::bytes(pdf), 203.0f, 101.6f, 152.4f);
  ASSERT_TRUE(rendered && rendered->size() == 1);
  const pdf::PageImage& page = rendered->front();
  size_t differ = 0, black = 0;
  for (std::uint32_t y = 0; y < label.height; ++y) {
    for (std::uint32_t x = 0; x < label.width; ++x) {
      const std::uint32_t sx = x * page.width / label.width, sy = y * page.height / label.height;
      const std::uint8_t* p = &page.pixels[(static_cast<size_t>(sy) * page.width + sx) * 4];
      const bool dark = (2126u * p[0] + 7152u * p[1] + 722u * p[2]) / 10000u < 128;
      differ += dark != label.at(x, y);
      black += label.at(x, y);
    }
  }
  EXPECT_GT(black, 100u * 100 * 203 / 72 * 203 / 72);
  EXPECT_LT(differ, black / 20) << "dots that differ from the rendered page";
  // The square (36..136 pt across, 32..132 pt from the top) is solid.
  EXPECT_TRUE(label.at(203, 250) && label.at(300, 300));
  EXPECT_FALSE(label.at(50, 50));
}

TEST_F(PrintCups, ResponsesCarryTheFailure) {
  struct Case {
    std::string printer;
    const char* format;
    std::string message;
  } cases[] = {
      {"Nope", "application/vnd.cups-raw", "Failed to print: Failed to open printer: Nope"},
      {"Nope", "application/pdf", "Failed to print: Failed to load image data: The image format could not be determined"},
      {"Nope", "application/pdf", "Failed to print: Failed to create printer device context"},
  };
  auto png = encode_image(test::solid(2, 2, 0, 0, 0), ".png");
  ASSERT_TRUE(png);
  const std::string png_text(png->begin(), png->end());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto response = print_job(print_request(c.printer, i == 2 ? png_text : "not an image",
                                            attributes(c.format, "iso_a4_210x297mm")));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->code, ipp::status::server_error_internal_error);
    ASSERT_EQ(response->groups.size(), 2u);
    const std::string* text = response->groups[1].find("status-message")->value().as_string();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.message);
  }
  ASSERT_TRUE(cups_->reject_jobs("Office"));
  auto rejected = print_job(print_request("Office", "raw", attributes("application/vnd.cups-raw", "A4")));
  ASSERT_TRUE(cups_->accept_jobs("Office"));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->code, ipp::status::server_error_internal_error);
  const std::string* text = rejected->groups.at(1).find("status-message")->value().as_string();
  EXPECT_TRUE(text->starts_with("Failed to print: Failed to start print job: Error { code: HRESULT(0x8007")) << *text;
  // The spooler's own reason goes with it.
  const ipp::Attribute* reason = rejected->groups.at(1).find("detailed-status-message");
  ASSERT_NE(reason, nullptr);
  EXPECT_NE(reason->value().as_string()->find("not accepting jobs"), std::string::npos) << *reason->value().as_string();
}

// A scheduler that takes the data but refuses the document when it is committed: the job is a
// failure, not "printed".
TEST(PrintCupsLimits, RawDocumentTheSchedulerRefusesAtTheEndFails) {
  PrivateCupsd cups(testing::CupsdOptions{.max_request_bytes = 65536});
  ASSERT_TRUE(cups.ok()) << cups.error();
  ASSERT_TRUE(cups.add_ppd_queue("Small"));
  for (size_t size : {65537u, 70000u, 80000u}) {
    auto response = print_job(print_request("Small", std::string(size, 'x'), attributes("application/vnd.cups-raw", "A4")));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->code, ipp::status::server_error_internal_error) << size;
    const std::string* text = response->groups.at(1).find("status-message")->value().as_string();
    ASSERT_TRUE(text);
    // Depending on when the scheduler breaks off, the write or the commit reports it.
    EXPECT_TRUE(text->starts_with("Failed to print: Failed to finish print job: ") ||
                text->starts_with("Failed to print: Failed to write print data: "))
        << *text;
  }
  auto idle = cups.wait_until_idle(std::chrono::seconds(5));
  EXPECT_TRUE(idle) << idle.error().message;
  EXPECT_TRUE(cups.captured().empty());
}

// A scheduler that makes no copies of a job (copies-supported 1-1) gets the pages again for each
// copy, collated, in one job.
TEST(PrintCupsLimits, CopiesTheQueueDoesNotMakeAreSentAsPagesAgain) {
  test::use_built_pdfium();
  PrivateCupsd cups(testing::CupsdOptions{.max_copies = 1});
  ASSERT_TRUE(cups.ok()) << cups.error();
  ASSERT_TRUE(cups.add_ppd_queue("Single"));
  const std::string pdf = testing::make_pdf(
      {{595, 842, "1 0 0 rg 0 0 595 842 re f"}, {595, 842, "0 0 1 rg 0 0 595 842 re f"}});
  auto response = print_job(print_request("Single", pdf, attributes("application/pdf", "iso_a4_210x297mm", 3)));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->code, ipp::status::successful_ok) << cups.error_log();
  auto jobs = cups.wait_for_jobs(1);
  ASSERT_TRUE(jobs) << jobs.error().message << cups.error_log();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].copies, 1);
  const auto pages = read_raster((*jobs)[0].data);
  ASSERT_EQ(pages.size(), 6u);
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_LE(pages[i].header.NumCopies, 1u);
    const auto* fill = pages[i].pixel(1240, 1750);
    EXPECT_EQ(fill[0], i % 2 == 0 ? 255 : 0) << "page " << i;  // red, blue, red, ...
  }
}

// A scheduler that holds as many jobs as it takes refuses further copies until some are
// printed: every copy still goes out, each once, and the job succeeds. The queue holds its jobs
// until the scheduler is full, so that it fills however fast the machine prints.
TEST(PrintCupsLimits, RawCopiesWaitForAFullSchedulerToTakeJobsAgain) {
  PrivateCupsd cups(testing::CupsdOptions{.max_jobs = 20});
  ASSERT_TRUE(cups.ok()) << cups.error();
  ASSERT_TRUE(cups.add_ppd_queue("Labels"));
  ASSERT_TRUE(cups.stop_queue("Labels"));
  testing::LogCapture logs;
  std::optional<Result<ipp::Message>> response;
  std::thread printing(
      [&] { response = print_job(print_request("Labels", "^XA^FDcopy^FS^XZ", attributes("application/vnd.cups-raw", "A4", 60))); });
  const bool full = logs.wait_for("The spooler holds as many jobs as it takes: waiting for it to print some",
                                  testing::kPatience);
  EXPECT_TRUE(cups.start_queue("Labels"));
  printing.join();
  EXPECT_TRUE(full) << logs.text();
  ASSERT_TRUE(*response) << response->error().message;
  EXPECT_EQ((*response)->code, ipp::status::successful_ok) << logs.text() << cups.error_log();
  auto jobs = cups.wait_for_jobs(60, std::chrono::seconds(120));
  ASSERT_TRUE(jobs) << jobs.error().message << cups.error_log();
  EXPECT_EQ(jobs->size(), 60u);
  for (const auto& job : *jobs) EXPECT_EQ(job.data, "^XA^FDcopy^FS^XZ");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "The spooler holds as many jobs as it takes: waiting for it to print some"))
      << logs.text();
  auto idle = cups.wait_until_idle(std::chrono::seconds(30));
  EXPECT_TRUE(idle) << idle.error().message;
  EXPECT_EQ(cups.captured().size(), 60u);
}

// A full scheduler that prints nothing (its queue is stopped) is given up on after the
// patience: the failure says how many copies went out.
TEST(PrintCupsLimits, RawCopiesGiveUpOnAFullSchedulerThatPrintsNothing) {
  PrivateCupsd cups(testing::CupsdOptions{.max_jobs = 20});
  ASSERT_TRUE(cups.ok()) << cups.error();
  ASSERT_TRUE(cups.add_ppd_queue("Labels"));
  ASSERT_TRUE(cups.stop_queue("Labels"));
  PrintOptions options;
  options.copies = 25;
  const std::string data = "^XA^FDheld^FS^XZ";
  auto printed = print_raw(platform::default_spooler(), "Labels", test::bytes(data), "Held", options, kMaxWriteBytes,
                           std::chrono::milliseconds(1500));
  ASSERT_FALSE(printed);
  EXPECT_TRUE(printed.error().message.starts_with("Failed to start print job: ")) << printed.error().message;
  EXPECT_TRUE(printed.error().message.ends_with("; 20 of 25 copies were sent")) << printed.error().message;
  ASSERT_TRUE(cups.start_queue("Labels"));
  auto jobs = cups.wait_for_jobs(20, std::chrono::seconds(60));
  ASSERT_TRUE(jobs) << jobs.error().message;
  auto idle = cups.wait_until_idle(std::chrono::seconds(30));
  EXPECT_TRUE(idle) << idle.error().message;
  EXPECT_EQ(cups.captured().size(), 20u);
}

// A PDF whose first page the scheduler cuts off while the next ones render: the job fails as a
// page that could not go out fails it, and nothing is left printing.
TEST(PrintCupsLimits, PdfPagesTheSchedulerCutsOffFailTheJob) {
  test::use_built_pdfium();
  PrivateCupsd cups(testing::CupsdOptions{.max_request_bytes = 65536});
  ASSERT_TRUE(cups.ok()) << cups.error();
  ASSERT_TRUE(cups.add_ppd_queue("Small"));
  testing::LogCapture logs;
  std::vector<testing::PdfPageSpec> pages;
  for (int i = 0; i < 3; ++i) pages.push_back({595, 842, testing::text_and_vector_content(595, 842, i)});
  auto response = print_job(print_request("Small", testing::make_pdf(pages), attributes("application/pdf", "A4")));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->code, ipp::status::server_error_internal_error);
  const std::string* text = response->groups.at(1).find("status-message")->value().as_string();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Failed to print: Failed to start page");
  EXPECT_TRUE(logs.contains(log::Level::Error, "StartPage failed: -1")) << logs.text();
  // The failure is known at the latest when the next page is handed over (its EndPage), so the
  // page after that is never drawn: page 2's first band may be ready before the scheduler's
  // answer has arrived, and StartPage 3 is then the one that fails.
  EXPECT_FALSE(logs.contains("Page 3 image dimensions")) << logs.text();
  EXPECT_FALSE(logs.contains("Ending page 3")) << logs.text();
  auto idle = cups.wait_until_idle(std::chrono::seconds(5));
  EXPECT_TRUE(idle) << idle.error().message;
  EXPECT_TRUE(cups.captured().empty());
}

}  // namespace
}  // namespace zembrit::winprint
