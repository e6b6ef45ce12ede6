// What the URL handler's second process does: hand its URLs to the running instance.
#include <cstdio>

#include "ui/state/deep_links.h"

int main(int argc, char** argv) {
  std::vector<std::string> urls(argv + 1, argv + argc);
  auto sent = zembrit::ui::send_deep_links(urls);
  if (!sent) {
    std::fprintf(stderr, "%s\n", sent.error().message.c_str());
    return 1;
  }
  return 0;
}
