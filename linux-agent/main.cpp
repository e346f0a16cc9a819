#include <cstdio>
int main() {
  std::puts("RAM Tormel 1.0.0");
  return 0;
}
