// CPU time of report uploads: the first attempt of a process (which opens
// libcurl and initialises it) and the ones after it. Prints one line per
// attempt: "attempt <n> cpu_ms <user+sys> user_ms <u> sys_ms <s> wall_ms <w>
// status <code> rss_kib <resident size after it>", then the peak RSS.
// With --preload, opening libcurl is measured on its own first
// ("load cpu_ms ... wall_ms ...").
// Usage: upload_bench URL [attempts] [--preload]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "upload/curl_library.h"
#include "upload/upload.h"

namespace {

double ms(const timeval& t) {
  return t.tv_sec * 1e3 + t.tv_usec / 1e3;
}

// The resident set now, from /proc/self/status; 0 when unreadable.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [attempts]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const int attempts = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string body =
      R"({"device_id":"0123456789abcdef0123456789abcdef","total_bytes":8589934592,)"
      R"("available_bytes":4294967296,"reported_at":"2026-01-02T03:04:05Z"})";

  if (argc > 3 && std::string(argv[3]) == "--preload") {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    const auto lib = tormel::upload::curl::shared();
    auto wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    getrusage(RUSAGE_SELF, &after);
    if (!lib) {
      std::fprintf(stderr, "%s\n", lib.error().text.c_str());
      return 1;
    }
    double cpu =
        ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime);
    std::printf("load cpu_ms %.3f wall_ms %.3f\n", cpu, wall.count());
  }

  for (int i = 1; i <= attempts; ++i) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    tormel::upload::cancellation cancel(std::chrono::steady_clock::now() +
                                        tormel::upload::kAttemptLimit);
    tormel::Result<int> status = tormel::upload::postReport(url, body, cancel);
    auto wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    getrusage(RUSAGE_SELF, &after);
    if (!status) {
      std::fprintf(stderr, "attempt %d failed: %s\n", i, status.error().text.c_str());
      return 1;
    }
    double user = ms(after.ru_utime) - ms(before.ru_utime);
    double sys = ms(after.ru_stime) - ms(before.ru_stime);
    std::printf(
        "attempt %d cpu_ms %.3f user_ms %.3f sys_ms %.3f wall_ms %.3f status %d rss_kib %ld\n", i,
        user + sys, user, sys, wall.count(), *status, residentKiB());
  }
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  std::printf("max_rss_kib %ld\n", self.ru_maxrss);
  return 0;
}
