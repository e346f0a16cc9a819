#pragma once

// Pieces the fuzz targets share: a scratch directory that lives as long as
// the fuzzing process, and whole-file writes into it.

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "localstate/paths.h"

namespace tormel::fuzz {

// Stops the run: the fuzzer records the input as a crash.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}

#define TORMEL_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::tormel::fuzz::fail(#condition, __FILE__, __LINE__))

// A fresh directory under TMPDIR, else in memory-backed storage where there
// is one (an fsync there costs nothing), removed when the process exits
// normally; scripts/fuzz.sh points TMPDIR at a folder it removes itself, for
// the runs that end in a crash.
class scratchDir {
 public:
  scratchDir() {
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || *base == '\0') {
      base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    }
    std::string pattern = std::string(base) + "/ram-tormel-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      fail("cannot create a scratch directory", __FILE__, __LINE__);
    }
    path_ = pattern;
  }
  ~scratchDir() {
    ::nftw(
        path_.c_str(),
        [](const char* name, const struct stat*, int, struct FTW*) { return ::remove(name); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The locations of a user whose home is root, computed the way the
// program computes them. Called once, before the target starts any thread.
inline localstate::paths pathsUnder(const std::string& root) {
  ::setenv("HOME", root.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_STATE_HOME");
  auto where = localstate::configLocation();
  if (!where) {
    std::fprintf(stderr, "fuzz: no locations under %s: %s\n", root.c_str(),
                 where.error().text.c_str());
    std::abort();
  }
  return *where;
}

// Replaces the file's content with data; the fuzzer's inputs are small.
inline void writeWhole(const std::string& file, const std::uint8_t* data, std::size_t size) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail("cannot write a scratch file", __FILE__, __LINE__);
  }
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      fail("cannot write a scratch file", __FILE__, __LINE__);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tormel::fuzz
