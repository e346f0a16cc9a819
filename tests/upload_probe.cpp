// One upload attempt, ended by a cancellation after 200 ms ("cancel") or by
// a 200 ms deadline ("deadline"). Prints the milliseconds it took and the
// attempt's error text.
// Usage: upload_probe URL cancel|deadline

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "upload/upload.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL cancel|deadline\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[2];
  const auto start = std::chrono::steady_clock::now();
  tormel::upload::cancellation cancel(start + (mode == "deadline" ? 200ms : 8s));
  std::thread firing;
  if (mode == "cancel") {
    firing = std::thread([&cancel] {
      std::this_thread::sleep_for(200ms);
      cancel.fire();
    });
  }
  tormel::Result<int> status = tormel::upload::postReport(argv[1], "{}", cancel);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (firing.joinable()) {
    firing.join();
  }
  std::printf("%lld\n%s\n", static_cast<long long>(took.count()),
              status ? "ok" : status.error().text.c_str());
  return 0;
}
