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
  auto client = std::make_shared<const updater::HttpClient>(updater::default_update_client_options());
  auto [sender, receiver] = updater::UpdateChannel::make();
  const auto start = std::chrono::steady_clock::now();
  updater::download_update(server.url("/Zembrit.dmg"), client, sender, dir.path());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t progress = 0;
  while (auto m = receiver.try_recv()) progress += std::holds_alternative<updater::message::DownloadProgress>(*m);
  std::printf("100 MiB download: %.3f s, %.0f MiB/s, %zu progress messages\n", seconds, 100 / seconds, progress);
}
