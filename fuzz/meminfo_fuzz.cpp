// parseMemInfo on arbitrary text, read whole and in small pieces.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "meminfo/meminfo.h"

namespace {

using tormel::Result;
using tormel::meminfo::memory;

// Hands out the text a few bytes at a time, as a pipe or a slow file might.
class tricklingReader final : public tormel::meminfo::reader {
 public:
  explicit tricklingReader(std::string_view text) : rest_(text) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    step_ = step_ % 7 + 1;
    std::size_t n = std::min({buffer.size(), rest_.size(), step_});
    std::memcpy(buffer.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t step_ = 0;
};

// The rule once more, written plainly, for ASCII text: there white space
// is the space and \t \n \v \f \r alone.
Result<memory> plainReading(std::string_view text) {
  text = text.substr(0, 65536);
  auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  memory found;
  bool total = false;
  bool available = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::vector<std::string_view> fields;
    std::size_t i = start;
    while (i < end) {
      while (i < end && isSpace(text[i])) {
        ++i;
      }
      std::size_t j = i;
      while (j < end && !isSpace(text[j])) {
        ++j;
      }
      if (j > i) {
        fields.push_back(text.substr(i, j - i));
      }
      i = j;
    }
    if (fields.size() >= 3 && fields[2] == "kB" &&
        (fields[0] == "MemTotal:" || fields[0] == "MemAvailable:")) {
      std::string_view digits = fields[1];
      if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits.empty()) {
        return tormel::makeError(tormel::meminfo::kBadValue);
      }
      digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
      constexpr std::string_view kLargest = "18014398509481983";
      if (digits.size() > kLargest.size() ||
          (digits.size() == kLargest.size() && digits > kLargest)) {
        return tormel::makeError(tormel::meminfo::kBadValue);
      }
      std::uint64_t bytes =
          std::stoull(digits.empty() ? std::string("0") : std::string(digits)) * 1024;
      (fields[0] == "MemTotal:" ? found.total : found.available) = bytes;
      (fields[0] == "MemTotal:" ? total : available) = true;
    }
    start = end + 1;
  }
  if (!total || !available || found.total == 0 || found.available > found.total) {
    return tormel::makeError(tormel::meminfo::kUnavailable);
  }
  return found;
}

bool sameOutcome(const Result<memory>& a, const Result<memory>& b) {
  if (a.ok() != b.ok()) {
    return false;
  }
  return a ? *a == *b : a.error().text == b.error().text;
}

// A filler line in front of text, so that text meets the read limit midway.
std::string pushedToTheLimit(std::string_view text) {
  if (text.size() >= 65536) {
    return std::string(text);
  }
  std::string out = "Filler: 7 kB";
  out.resize(65535 - text.size() / 2, ' ');
  out.push_back('\n');
  out.append(text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tormel::fuzz::asText(data, size);
  tormel::meminfo::stringReader whole(text);
  Result<memory> parsed = tormel::meminfo::parseMemInfo(whole);
  tricklingReader pieces(text);
  Result<memory> again = tormel::meminfo::parseMemInfo(pieces);

  TORMEL_FUZZ_CHECK(parsed.ok() == again.ok());
  const bool ascii = std::none_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; });
  if (ascii) {
    TORMEL_FUZZ_CHECK(sameOutcome(parsed, plainReading(text)));
  }
  // The 64 KiB read costs most of a run: one input in eight takes it.
  if (ascii && size % 8 == 0) {
    const std::string padded = pushedToTheLimit(text);
    tormel::meminfo::stringReader limited(padded);
    TORMEL_FUZZ_CHECK(sameOutcome(tormel::meminfo::parseMemInfo(limited), plainReading(padded)));
  }
  if (!parsed) {
    const auto& message = parsed.error().text;
    TORMEL_FUZZ_CHECK(message == again.error().text);
    TORMEL_FUZZ_CHECK(message == tormel::meminfo::kBadValue ||
                      message == tormel::meminfo::kUnavailable);
    return 0;
  }
  TORMEL_FUZZ_CHECK(*parsed == *again);
  TORMEL_FUZZ_CHECK(parsed->total != 0 && parsed->available <= parsed->total);
  TORMEL_FUZZ_CHECK(parsed->total % 1024 == 0 && parsed->available % 1024 == 0);
  // Both keys must have been there to succeed.
  TORMEL_FUZZ_CHECK(text.find("MemTotal:") != std::string_view::npos);
  TORMEL_FUZZ_CHECK(text.find("MemAvailable:") != std::string_view::npos);
  return 0;
}
