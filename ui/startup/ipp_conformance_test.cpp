// The program's shared printer against ipptool's own conformance files (ipp-1.1, ipp-2.0,
// ipp-everywhere), run with the documents they name, side by side with ippeveprinter, CUPS'
// reference IPP Everywhere printer, on the same machine: the program passes at least as many of
// each file's tests.

#include <cups/raster.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "started_program.h"
#include "tests/support/cupsd.h"
#include "tests/support/eventually.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/run_program.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace zembrit::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zembrit::testing::enter_private_network;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One page of 4 x 6 inches as PWG raster of a colour space and depth ("sgray_8", ...), a
// gradient with a frame, as ipp-everywhere.test names its samples.
void write_pwg_sample(const fs::path& path, int dpi, const std::string& type) {
  fs::create_directories(path.parent_path());
  cups_page_header2_t h{};
  std::snprintf(h.MediaClass, sizeof h.MediaClass, "PwgRaster");
  std::snprintf(h.cupsPageSizeName, sizeof h.cupsPageSizeName, "na_index-4x6_4x6in");
  h.HWResolution[0] = h.HWResolution[1] = static_cast<unsigned>(dpi);
  h.PageSize[0] = 288;
  h.PageSize[1] = 432;
  h.cupsWidth = static_cast<unsigned>(4 * dpi);
  h.cupsHeight = static_cast<unsigned>(6 * dpi);
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  h.NumCopies = 1;
  h.cupsInteger[0] = 1;  // total pages
  if (type == "black_1") {
    h.cupsColorSpace = CUPS_CSPACE_K, h.cupsBitsPerColor = 1, h.cupsBitsPerPixel = 1, h.cupsNumColors = 1;
  } else if (type == "sgray_8") {
    h.cupsColorSpace = CUPS_CSPACE_SW, h.cupsBitsPerColor = 8, h.cupsBitsPerPixel = 8, h.cupsNumColors = 1;
  } else if (type == "cmyk_8") {
    h.cupsColorSpace = CUPS_CSPACE_CMYK, h.cupsBitsPerColor = 8, h.cupsBitsPerPixel = 32, h.cupsNumColors = 4;
  } else if (type == "srgb_8") {
    h.cupsColorSpace = CUPS_CSPACE_SRGB, h.cupsBitsPerColor = 8, h.cupsBitsPerPixel = 24, h.cupsNumColors = 3;
  } else {  // srgb_16
    h.cupsColorSpace = CUPS_CSPACE_SRGB, h.cupsBitsPerColor = 16, h.cupsBitsPerPixel = 48, h.cupsNumColors = 3;
  }
  h.cupsBytesPerLine = (h.cupsWidth * h.cupsBitsPerPixel + 7) / 8;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_WRITE_PWG);
  cupsRasterWriteHeader2(raster, &h);
  // A white page with a dark frame and six bands of flat tones, as a test page is: it encodes
  // small, as photographs at these resolutions would not (the endpoint takes 2 MiB at most).
  std::vector<unsigned char> line(h.cupsBytesPerLine);
  for (unsigned y = 0; y < h.cupsHeight; ++y) {
    const bool frame = y < h.cupsHeight / 50 || y + h.cupsHeight / 50 >= h.cupsHeight;
    const unsigned band = y * 6 / h.cupsHeight;
    for (unsigned i = 0; i < line.size(); ++i) {
      const bool edge = i < line.size() / 50 || i + line.size() / 50 >= line.size();
      line[i] = frame || edge ? 0 : static_cast<unsigned char>(255 - band * 40);
    }
    cupsRasterWritePixels(raster, line.data(), h.cupsBytesPerLine);
  }
  cupsRasterClose(raster);
  ::close(fd);
}

struct Tally {
  int passed = 0;
  int failed = 0;
  std::string failures;  // the names of the failed tests, one a line
  std::string output;
};

// ipptool's report of one file: the tests marked [PASS] and [FAIL].
Tally tally(const std::string& output) {
  Tally t;
  t.output = output;
  for (std::size_t at = 0; (at = output.find('[', at)) != std::string::npos; ++at) {
    if (output.compare(at, 6, "[PASS]") == 0) ++t.passed;
    if (output.compare(at, 6, "[FAIL]") == 0) {
      ++t.failed;
      const std::size_t line = output.rfind('\n', at);
      t.failures += output.substr(line == std::string::npos ? 0 : line + 1, at - (line == std::string::npos ? 0 : line + 1));
      t.failures += "\n";
    }
  }
  return t;
}

class IppConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter_private_network()) ZEMBRIT_SKIP_WITHOUT_PEER() << "no network namespace of our own here";
    // Started inside the namespace: the scheduler reaches the ippeveprinter on its loopback. It
    // shares its queues, so that the program offers them too.
    cups_.emplace(zembrit::testing::CupsdOptions{.share_printers = true});
    ASSERT_TRUE(cups_->ok()) << cups_->error();
    zembrit::testing::PpdQueueOptions office;
    office.location = "Second floor";
    ASSERT_TRUE(cups_->add_ppd_queue("Office", office));
    ASSERT_TRUE(cups_->add_everywhere_queue("Eve"));

    // The test files with the documents they name, side by side as ipptool looks for them.
    fs::create_directories(files_);
    for (const char* file : {"ipp-1.1.test", "ipp-2.0.test", "ipp-everywhere.test"})
      fs::copy_file(fs::path("/usr/share/cups/ipptool") / file, files_ / file);
    using zembrit::testing::PdfPageSpec;
    write(files_ / "document-letter.pdf",
          zembrit::testing::make_pdf({PdfPageSpec(612, 792, zembrit::testing::text_and_vector_content(612, 792, 1))}));
    write(files_ / "document-a4.pdf",
          zembrit::testing::make_pdf({PdfPageSpec(595, 842, zembrit::testing::text_and_vector_content(595, 842, 2))}));
    write(files_ / "document-a4.ps",
          "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 595 842\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n"
          "/Helvetica findfont 24 scalefont setfont 72 720 moveto (A4 test page) show showpage\n%%EOF\n");
    for (int dpi : {150, 180, 300, 360, 600, 720})
      for (const std::string type : {"black_1", "cmyk_8", "sgray_8", "srgb_8", "srgb_16"}) {
        std::string folder = type;
        folder[folder.find('_')] = '-';
        write_pwg_sample(files_ / fmt::format("pwg-raster-samples-{}dpi", dpi) / folder /
                             fmt::format("color.jpg-4x6-{}-{}dpi.pwg", folder, dpi),
                         dpi, type);
      }
  }

  Tally ipptool(const std::string& uri, const std::string& file, const std::string& version) {
    const auto run = zembrit::testing::run_program(
        {"ipptool", "-I", "-t", "-V", version, "-T", "30", "-f", (files_ / "document-letter.pdf").string(), uri,
         (files_ / file).string()});
    return tally(run.out + run.err);
  }

  std::string log_text() const {
    std::string log;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home_ / ".config/zembrit/Desktop/data/logs", ec))
      log += read_file(entry.path());
    return log;
  }

  std::optional<zembrit::testing::PrivateCupsd> cups_;
  zembrit::testing::TempDir tmp_;
  fs::path home_ = tmp_.path() / "home";
  fs::path files_ = tmp_.path() / "files";
};

TEST_F(IppConformanceTest, TheSharedPrinterPassesWhatIppEveprinterPasses) {
  Program program(home_, cups_->server(), {.no_system_bus = true});
  bool shared = false;
  (void)zembrit::testing::eventually(
      [&] {
        const auto run = zembrit::testing::run_program(
            {"ipptool", "-q", "-T", "5", "ipp://127.0.0.1:8631/printers/Office", "get-printer-attributes.test"});
        return (shared = run.exit_code == 0) || !program.running();
      },
      120s, [] { std::this_thread::sleep_for(200ms); });
  ASSERT_TRUE(shared) << "the shared printer did not answer; the program's output:\n" << program.output();

  const std::string ours = "ipp://127.0.0.1:8631/printers/Office";
  const std::string reference = cups_->everywhere_printer_uri("Eve");
  for (const auto& [file, version] : std::vector<std::pair<std::string, std::string>>{
           {"ipp-1.1.test", "1.1"}, {"ipp-2.0.test", "2.0"}, {"ipp-everywhere.test", "2.0"}}) {
    const Tally eve = ipptool(reference, file, version);
    const Tally program_tally = ipptool(ours, file, version);
    std::printf("%s: program %d pass / %d fail, ippeveprinter %d pass / %d fail\nprogram failed:\n%sippeveprinter failed:\n%s",
                file.c_str(), program_tally.passed, program_tally.failed, eve.passed, eve.failed,
                program_tally.failures.c_str(), eve.failures.c_str());
    EXPECT_GT(eve.passed, 0) << eve.output;
    EXPECT_GE(program_tally.passed, eve.passed) << file << "\n" << program_tally.output;
    EXPECT_LE(program_tally.failed, eve.failed) << file << "\n" << program_tally.output;
  }
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace zembrit::startup
