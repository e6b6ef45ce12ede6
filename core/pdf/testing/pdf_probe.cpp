// Runs the PDFium binding's process-wide operations in a fresh process for tests:
//   pdf_probe set_app_dir DIR | find | available | render FILE DPI WIDTH_MM HEIGHT_MM ...
// Prints one result line per command and every log line as "log LEVEL message".
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "log/log.h"
#include "pdf/pdfium_library.h"
#include "pdf/render.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace zembrit;

class PrintSink : public log::Sink {
 public:
  void write(const log::Record& record) override {
    std::printf("log %s %s\n", std::string(log::level_name(record.level)).c_str(),
                record.message.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto sink = std::make_shared<PrintSink>();
  log::add_sink(sink);
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    if (command == "set_app_dir" && i + 1 < argc) {
      pdf::set_app_dir(argv[++i]);
    } else if (command == "find") {
      auto path = pdf::find_pdfium_library();
      if (path) std::printf("find ok %s\n", path->c_str());
      else std::printf("find err %s\n", path.error().message.c_str());
    } else if (command == "available") {
      std::printf("available %s\n", pdf::is_pdfium_available() ? "true" : "false");
    } else if (command == "render" && i + 4 < argc) {
      const std::string data = testing::read_file(argv[i + 1]);
      auto images = pdf::render_pdf_to_images(data, std::stof(argv[i + 2]), std::stof(argv[i + 3]),
                                              std::stof(argv[i + 4]));
      i += 4;
      if (!images) {
        std::printf("render err %s\n", images.error().message.c_str());
      } else {
        std::printf("render ok %zu", images->size());
        for (const auto& image : *images) std::printf(" %ux%u", image.width, image.height);
        std::printf("\n");
      }
    } else {
      std::fprintf(stderr, "unknown command %s\n", command.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  log::remove_sink(sink);
  return 0;
}
