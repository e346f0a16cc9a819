#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tormel::meminfo {

struct memory {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes

  bool operator==(const memory&) const = default;
};

inline constexpr const char* kBadValue = "bad /proc/meminfo value";
inline constexpr const char* kUnavailable = "MemTotal/MemAvailable unavailable or invalid";

// A source of bytes: read() fills some of the buffer and returns how many
// bytes it wrote, 0 at the end, or an error.
class reader {
 public:
  virtual ~reader() = default;
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// Reads an open descriptor that the caller owns and closes. A read error
// reads "read <name>: <reason>".
class fdReader final : public reader {
 public:
  fdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  int fd_;
  std::string name_;
};

// Hands out a fixed text; the text must outlive the reader.
class stringReader final : public reader {
 public:
  explicit stringReader(std::string_view text) : rest_(text) {}
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  std::string_view rest_;
};

// Reads /proc/meminfo.
Result<memory> physicalRAM();

// Parses at most the first 64 KiB of meminfo text from any source.
Result<memory> parseMemInfo(reader& source);

}  // namespace tormel::meminfo
