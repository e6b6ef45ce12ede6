#include <cstdio>

int main() {
  std::puts("zembrit 0.2.0");
  return 0;
}
