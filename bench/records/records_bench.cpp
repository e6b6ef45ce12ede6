// The records' forms on the API's hot paths: a print job read from a POST /api/print body (a
// typical small one, and one whose document is a 1 MB data: URL), the job written back as JSON and
// as the debug text its log lines show, a list of 20 printers as the JSON of GET /api/printers, and
// the stored preferences read back.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "types/preferences.h"
#include "types/print_job.h"
#include "types/printer.h"

namespace zembrit {
namespace {

// A typical POST /api/print body with every option set. sample_job parses this same text, so a
// change here shifts both the parse benchmark and the two write benchmarks.
const std::string kSmallBody =
    R"({"name":"Invoice 4711","printer_name":"Office","preset_name":"Default","via":"api",)"
    R"("document":{"url":"https://example.com/invoice.pdf","mime_type":"application/pdf"},)"
    R"("options":{"copies":2,"collate":true,"color":false,"duplex":true,"media_size":"A4",)"
    R"("orientation":"portrait","quality":"normal","scale":100}})";

// Builds a body whose document url is a data: URL of exactly SIZE characters, prefix included. The
// chunk is appended until the length reaches SIZE, and resize then trims the overshoot, so the
// last chunk may be cut short. For 1 << 20 the url is 1048576 characters and the body only a few
// dozen more.
std::string data_url_body(std::size_t size) {
  std::string url = "data:application/pdf;base64,";
  url.reserve(url.size() + size);
  while (url.size() < size) url += "JVBERi0xLjQKJcOkw7zDtsOfCjIgMCBvYmoKPDwvTGVuZ3RoIDMgMCBSL0ZpbHRlci9GbGF0ZURlY29kZT4+";
  url.resize(size);
  return R"({"name":"Big","printer_name":"Office","document":{"url":")" + url + R"("}})";
}

// Sets the fields a stored job carries on top of the parsed body (id, printer id, status, stored
// path, timestamps), so the write benchmarks cover them. If the body fails to parse, it starts
// from a default job and the benchmarks still run, on a smaller record.
PrintJob sample_job() {
  auto job = PrintJob::from_json(kSmallBody);
  PrintJob out = job ? *job : PrintJob{};
  out.id = 42;
  out.printer_id = 3;
  out.status = "queued";
  out.document.path = "blob-0123456789abcdef";
  out.created_at = "2026-12-16T09:30:00.000000+00:00";
  out.updated_at = out.created_at;
  return out;
}

void BM_JobFromSmallBody(benchmark::State& state) {
  // DoNotOptimize keeps each parse result alive so the call is not dropped. Bytes processed counts
  // the body's length, so the result reads as parse throughput.
  for (auto _ : state) benchmark::DoNotOptimize(PrintJob::from_json(kSmallBody));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSmallBody.size()));
}
BENCHMARK(BM_JobFromSmallBody);

void BM_JobFromDataUrlBody(benchmark::State& state) {
  const std::string body = data_url_body(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(PrintJob::from_json(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_JobFromDataUrlBody);

void BM_JobToJsonText(benchmark::State& state) {
  const PrintJob job = sample_job();
  // No bytes are counted here or in the next two benchmarks, so they report time per call only.
  for (auto _ : state) benchmark::DoNotOptimize(job.to_json_text());
}
BENCHMARK(BM_JobToJsonText);

void BM_JobDebugText(benchmark::State& state) {
  const PrintJob job = sample_job();
  for (auto _ : state) benchmark::DoNotOptimize(debug_string(job));
}
BENCHMARK(BM_JobDebugText);

void BM_PrinterListToJson(benchmark::State& state) {
  // Twenty printers with every string field filled. Each name, path, URI and device URI carries
  // its index, so no two entries share them.
  std::vector<Printer> printers(20);
  for (std::size_t i = 0; i < printers.size(); ++i) {
    Printer& p = printers[i];
    p.id = static_cast<std::int64_t>(i + 1);
    p.name = "Printer_" + std::to_string(i);
    p.model = "Generic PostScript";
    p.path = "/printers/" + p.name;
    p.uri = "ipp://localhost:8631/printers/" + p.name;
    p.device_uri = "socket://192.168.1." + std::to_string(i);
    p.state = "idle";
    p.media_supported = {"iso_a4_210x297mm", "na_letter_8.5x11in", "iso_a5_148x210mm"};
    p.description = "Second floor";
    // The suffix i % 10 is always one digit, so every uuid has the same length.
    p.uuid = "urn:uuid:00000000-0000-0000-0000-00000000000" + std::to_string(i % 10);
    p.created_at = "2026-12-16T09:30:00.000000+00:00";
    p.updated_at = p.created_at;
  }
  // Times both building the JSON value and dumping it to text, as a response to GET /api/printers
  // needs both.
  for (auto _ : state) benchmark::DoNotOptimize(Printer::list_to_json(printers).dump());
}
BENCHMARK(BM_PrinterListToJson);

void BM_PreferencesFromJson(benchmark::State& state) {
  // Parses the text Preferences itself writes for its defaults, so the timed read sees the stored
  // form.
  const std::string text = Preferences::defaults().to_json_text();
  for (auto _ : state) benchmark::DoNotOptimize(Preferences::from_json(text));
}
BENCHMARK(BM_PreferencesFromJson);

}  // namespace
}  // namespace zembrit

BENCHMARK_MAIN();
