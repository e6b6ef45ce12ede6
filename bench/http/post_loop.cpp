// One client loop of POST /api/print over a keep-alive connection, each request's document made
// distinct: the JSON body is read from a file, and 16 characters of its first base64 text (12
// bytes of the document, after its first 12, which hold the PDF header) carry a counter, so that every job's content, and so its blob, is
// new. Prints "jobs/s N".
//
//   post_loop PORT SECONDS BODY-FILE
// Every reply must be 200: anything else stops the loop with an error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one reply (headers and a Content-Length body); its status, or 0 on failure.
int read_reply(int fd, std::string& buffer) {
  for (;;) {
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const int status = buffer.size() > 12 ? std::atoi(buffer.c_str() + 9) : 0;
      std::size_t length = 0;
      for (std::size_t at = buffer.find("\r\n"); at < end; at = buffer.find("\r\n", at + 2)) {
        if (strncasecmp(buffer.c_str() + at + 2, "content-length:", 15) == 0) {
          length = std::strtoul(buffer.c_str() + at + 17, nullptr, 10);
        }
      }
      while (buffer.size() < end + 4 + length) {
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      buffer.erase(0, end + 4 + length);
      return status;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT SECONDS BODY-FILE\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  std::ifstream in(argv[3], std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t mark = body.find("base64,");
  if (mark == std::string::npos || body.size() < mark + 7 + 32 || seconds <= 0) {
    std::fprintf(stderr, "no base64 document in the body, or no time\n");
    return 2;
  }
  const std::size_t counter_at = mark + 7 + 16;
  const std::string head = "POST /api/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::string request = head + body;
  char* counter_text = request.data() + head.size() + counter_at;

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint64_t counter = std::random_device{}();
  counter = (counter << 32) ^ std::random_device{}();
  std::string buffer;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  int jobs = 0;
  while (elapsed() < seconds) {
    std::uint64_t n = ++counter;
    for (int i = 0; i < 16; ++i, n /= 64) counter_text[i] = kDigits[n % 64];
    if (!send_all(fd, request.data(), request.size())) {
      std::fprintf(stderr, "send failed\n");
      return 1;
    }
    const int status = read_reply(fd, buffer);
    if (status != 200) {
      std::fprintf(stderr, "POST /api/print answered %d\n", status);
      return 1;
    }
    ++jobs;
  }
  const double took = elapsed();
  ::close(fd);
  std::printf("jobs/s %.1f (%d jobs in %.2f s)\n", jobs / took, jobs, took);
  return 0;
}
