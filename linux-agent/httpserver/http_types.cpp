#include "httpserver/http_types.h"

#include <algorithm>
#include <cstddef>

#include "base/text.h"

namespace tormel::httpserver {

// Header names compare without regard to ASCII letter case, as HTTP asks.

void httpResponse::set(const std::string& name, const std::string& value) {
  auto same = [&](const auto& header) { return text::equalsIgnoringAsciiCase(header.first, name); };
  auto first = std::find_if(headers.begin(), headers.end(), same);
  if (first == headers.end()) {
    headers.emplace_back(name, value);
    return;
  }
  // The first occurrence keeps its place, so the order of the security
  // headers survives a later replacement.
  first->second = value;
  headers.erase(std::remove_if(std::next(first), headers.end(), same), headers.end());
}

const std::string* firstHeader(const headerList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::equalsIgnoringAsciiCase(key, name)) {
      return &value;
    }
  }
  return nullptr;
}

}  // namespace tormel::httpserver
