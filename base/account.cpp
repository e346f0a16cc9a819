#include "base/account.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/sys.h"

namespace tormel::account {

namespace {

constexpr const char* kOverflowUidFile = "/proc/sys/kernel/overflowuid";
constexpr const char* kUidMapFile = "/proc/self/uid_map";
// What the kernel uses when nobody set it.
constexpr uid_t kDefaultOverflowUid = 65534;
// The kernel takes at most 340 lines; each is 33 bytes.
constexpr std::size_t kMapLinesLimit = 340;
// Far more than either file holds.
constexpr std::size_t kReadLimit = std::size_t{1} << 20;

// One past the last id: (uid_t)-1 is no one's.
constexpr std::uint64_t kIdsEnd = 0xFFFFFFFF;

struct idRange {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

Error cannotTell(std::string_view reason, int code) {
  return makeError("cannot tell this account from others here: " + std::string(reason), code);
}

Error unexpected(std::string_view file) {
  return cannotTell(std::string(file) + ": unexpected contents", EINVAL);
}

// Digits only, no sign, and within 32 bits, as the kernel prints an id.
std::optional<std::uint32_t> idNumber(std::string_view text) {
  if (text.empty() || text.size() > 10) {
    return std::nullopt;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  std::uint32_t value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// "%10u %10u %10u": the first id inside, the first outside and how many
// follow, each field after spaces. Only the inside range matters here.
std::optional<idRange> mapLine(std::string_view line) {
  std::uint64_t fields[3] = {0, 0, 0};
  for (std::uint64_t& field : fields) {
    const std::size_t digits = line.find_first_not_of(' ');
    // The first field may fill its whole width; the others follow a space.
    if (digits == std::string_view::npos || (&field != fields && digits == 0)) {
      return std::nullopt;
    }
    line.remove_prefix(digits);
    const std::size_t end = std::min(line.find(' '), line.size());
    const auto value = idNumber(line.substr(0, end));
    if (!value) {
      return std::nullopt;
    }
    field = *value;
    line.remove_prefix(end);
  }
  const auto [inside, outside, count] = fields;
  if (!line.empty() || count == 0 || inside + count > kIdsEnd || outside + count > kIdsEnd) {
    return std::nullopt;
  }
  return idRange{inside, count};
}

std::optional<std::vector<idRange>> insideRanges(std::string_view map) {
  std::vector<idRange> ranges;
  while (!map.empty()) {
    const std::size_t feed = map.find('\n');
    if (feed == std::string_view::npos || ranges.size() == kMapLinesLimit) {
      return std::nullopt;
    }
    const auto range = mapLine(map.substr(0, feed));
    if (!range) {
      return std::nullopt;
    }
    ranges.push_back(*range);
    map.remove_prefix(feed + 1);
  }
  return ranges;
}

}  // namespace

Status judgeSelf(uid_t self, const Result<std::string>& overflowUid,
                 const Result<std::string>& uidMap) {
  uid_t overflow = kDefaultOverflowUid;
  if (overflowUid) {
    std::string_view text = *overflowUid;
    if (!text.ends_with('\n')) {
      return unexpected(kOverflowUidFile);
    }
    text.remove_suffix(1);
    const auto value = idNumber(text);
    if (!value) {
      return unexpected(kOverflowUidFile);
    }
    overflow = *value;
  } else if (!sys::isMissing(overflowUid.error().code)) {
    return cannotTell(overflowUid.error().text, overflowUid.error().code);
  }
  if (self == overflow) {
    return makeError(std::string(kIndistinct), EPERM);
  }

  if (!uidMap) {
    if (sys::isMissing(uidMap.error().code)) {
      return {};
    }
    return cannotTell(uidMap.error().text, uidMap.error().code);
  }
  const auto ranges = insideRanges(*uidMap);
  if (!ranges) {
    return unexpected(kUidMapFile);
  }
  for (const idRange& range : *ranges) {
    if (self >= range.first && self - range.first < range.count) {
      return {};
    }
  }
  // An empty map, or one that leaves this uid out: the kernel shows this
  // account, like every other it cannot map, as the overflow uid.
  return makeError(std::string(kIndistinct), EPERM);
}

Status checkDistinct(uid_t self) {
  return judgeSelf(self, sys::readWholeFile(kOverflowUidFile, kReadLimit),
                   sys::readWholeFile(kUidMapFile, kReadLimit));
}

}  // namespace tormel::account
