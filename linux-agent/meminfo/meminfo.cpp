#include "meminfo.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/sys.h"
#include "base/text.h"

namespace tormel::meminfo {

namespace {

// The whole of the input that is ever looked at; it also bounds the memory a
// strange file can make us take.
constexpr std::size_t kReadLimit = 65536;

constexpr const char* kProcMemInfo = "/proc/meminfo";

// Reads the kept descriptor of /proc/meminfo from its start. The kernel
// makes the whole text in one go and hands it out at once when the buffer
// has room for it, so a read that comes back short has reached the end and
// the second read that would confirm it is left out.
class wholeFileReader final : public reader {
 public:
  explicit wholeFileReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    if (ended_) {
      return std::size_t{0};
    }
    TORMEL_TRY_ASSIGN(const std::size_t got, sys::readAt(fd_, buffer, offset_, kProcMemInfo));
    offset_ += static_cast<off_t>(got);
    ended_ = got < buffer.size();
    return got;
  }

 private:
  int fd_;
  off_t offset_ = 0;
  bool ended_ = false;
};

// 2^54 - 1: the largest count of kB whose product with 1024 fits in 64 bits.
constexpr std::uint64_t kMaxKilobytes = (std::uint64_t{1} << 54) - 1;

// The fields of one line, split at runs of white space.
// The first three fields of a line; later ones are never looked at.
struct leadingFields {
  std::array<std::string_view, 3> field;
  std::size_t count = 0;
};

leadingFields fieldsOf(std::string_view line) {
  leadingFields out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size() && out.count < out.field.size()) {
    // An ASCII byte is white space or not by itself; only the others can
    // begin a longer sequence.
    const auto byte = static_cast<unsigned char>(line[i]);
    std::size_t space = byte < 0x80 ? (byte == ' ' || (byte >= '\t' && byte <= '\r') ? 1 : 0)
                                    : text::unicodeSpaceLength(line.substr(i));
    if (space == 0) {
      if (start == std::string_view::npos) {
        start = i;
      }
      ++i;
      continue;
    }
    if (start != std::string_view::npos) {
      out.field[out.count++] = line.substr(start, i - start);
      start = std::string_view::npos;
    }
    i += space;
  }
  if (start != std::string_view::npos && out.count < out.field.size()) {
    out.field[out.count++] = line.substr(start);
  }
  return out;
}

// Digits only, leading zeros allowed, at most kMaxKilobytes; a long run of
// digits is refused as soon as it passes the bound, so it cannot wrap.
bool parseKilobytes(std::string_view text, std::uint64_t& value) {
  if (text.empty()) {
    return false;
  }
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > kMaxKilobytes) {
      return false;
    }
  }
  value = number;
  return true;
}

}  // namespace

Result<std::size_t> fdReader::read(std::span<char> buffer) {
  return sys::read(fd_, buffer, name_);
}

Result<std::size_t> stringReader::read(std::span<char> buffer) {
  std::size_t n = std::min(buffer.size(), rest_.size());
  std::memcpy(buffer.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

Result<memory> physicalRAM() {
  // Opened once and never closed: each reading is then a pread, with no
  // open and close around it. Left to the end of the process on purpose,
  // so that a thread still reading at exit meets no closed descriptor.
  static const auto* const kept = new Result<uniqueFd>(sys::open(kProcMemInfo, O_RDONLY));
  if (*kept) {
    wholeFileReader source(kept->value().get());
    return parseMemInfo(source);
  }
  // A failure at the first try (descriptors used up, say) is not kept:
  // every later reading tries again on a descriptor of its own.
  TORMEL_TRY_ASSIGN(const uniqueFd file, sys::open(kProcMemInfo, O_RDONLY));
  fdReader source(file.get(), kProcMemInfo);
  return parseMemInfo(source);
}

Result<memory> parseMemInfo(reader& source) {
  // Not zero-filled: the kernel's file is a few KiB, the bound is 64.
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadLimit);
  std::size_t filled = 0;
  while (filled < kReadLimit) {
    TORMEL_TRY_ASSIGN(const std::size_t got,
                      source.read(std::span<char>(buffer.get() + filled, kReadLimit - filled)));
    if (got == 0) {
      break;
    }
    filled += std::min(got, kReadLimit - filled);
  }
  const std::string_view text(buffer.get(), filled);

  memory found;
  bool totalSeen = false;
  bool availableSeen = false;
  // Only a line that holds one of the two keys can have it as its first
  // field. The field split weighs every byte for Unicode white space, so it
  // runs on those lines alone, met in the order of the text, each once.
  std::size_t from = 0;
  while (true) {
    const std::size_t key = text.find("Mem", from);
    if (key == std::string_view::npos) {
      break;
    }
    const std::string_view atKey = text.substr(key);
    if (!atKey.starts_with("MemTotal:") && !atKey.starts_with("MemAvailable:")) {
      from = key + 3;
      continue;
    }
    const std::size_t start = text.rfind('\n', key) + 1;  // npos + 1 is 0
    const std::size_t end = text.find('\n', key);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto [fields, count] = fieldsOf(line);
    if (count == 3 && fields[2] == "kB" &&
        (fields[0] == "MemTotal:" || fields[0] == "MemAvailable:")) {
      std::uint64_t kilobytes = 0;
      if (!parseKilobytes(fields[1], kilobytes)) {
        return makeError(kBadValue);
      }
      if (fields[0] == "MemTotal:") {
        found.total = kilobytes * 1024;
        totalSeen = true;
      } else {
        found.available = kilobytes * 1024;
        availableSeen = true;
      }
    }
    if (end == std::string_view::npos) {
      break;
    }
    from = end + 1;
  }

  if (!totalSeen || !availableSeen || found.total == 0 || found.total < found.available) {
    return makeError(kUnavailable);
  }
  return found;
}

}  // namespace tormel::meminfo
