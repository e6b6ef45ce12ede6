// Download throughput of the updater: a 100 MB file from a loopback HTTP server through
// download_update into a temporary folder.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "updater/update_worker.h"

int main() {
  using namespace zembrit;
  constexpr std::size_t kSize = 100u << 20;
  const std::string chunk(1u << 20, 'z');
  testing::HttpServer server([&](const testing::HttpRequestSeen&, testing::HttpReplyWriter& out) {
    out.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\nConnection: close\r\n\r\n");
    for (std::size_t sent = 0; sent < kSize; sent += chunk.size()) out.write(chunk);
  });
  testing::TempDir dir;
  // Loopback plain HTTP: the bench times the download path, not TLS.
  auto options = updater::default_update_client_options();
  options.https_only = false;
  auto client = std::make_shared<const updater::HttpClient>(options);
  auto [sender, receiver] = updater::UpdateChannel::make();
  const auto start = std::chrono::steady_clock::now();
  updater::download_update(server.url("/Zembrit.dmg"), kSize, client, sender, dir.path());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t progress = 0;
  std::string outcome = "no outcome";
  while (auto m = receiver.try_recv()) {
    progress += std::holds_alternative<updater::message::DownloadProgress>(*m);
    if (auto* done = std::get_if<updater::message::DownloadCompleted>(&*m)) {
      if (auto* text = std::get_if<std::string>(&done->outcome)) outcome = *text;
      else outcome = "installed";
    }
  }
  // The whole file arrived when the install step is reached (this platform has none).
  if (outcome != "installed" && outcome.find("installation not supported") == std::string::npos) {
    std::fprintf(stderr, "the download failed: %s\n", outcome.c_str());
    return 1;
  }
  std::printf("100 MiB download: %.3f s, %.0f MiB/s, %zu progress messages\n", seconds, 100 / seconds, progress);
}
