#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "result.h"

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

// Reads /proc/meminfo.
Result<memory> physicalRAM();

// Parses at most the first 64 KiB of meminfo text from any source.
Result<memory> parseMemInfo(reader& source);

}  // namespace tormel::meminfo
