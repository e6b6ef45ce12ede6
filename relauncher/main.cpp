#include <cstdio>

int main() {
  std::puts("zembrit-relauncher 0.2.0");
  return 0;
}
