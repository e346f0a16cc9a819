#include "httpserver/http_types.h"

#include <algorithm>
#include <cstddef>

namespace tormel::httpserver {

namespace {

// Header names compare without regard to ASCII letter case, as HTTP asks.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

void httpResponse::set(const std::string& name, const std::string& value) {
  auto same = [&](const auto& header) { return sameName(header.first, name); };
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

const std::string* httpResponse::find(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) {
      return &value;
    }
  }
  return nullptr;
}

}  // namespace tormel::httpserver
