/*
 * Turns an answer into the bytes to send, by two routes that have to agree: fillReply loads the
 * library's message for its serializer, while responseHead writes the status line and headers
 * straight into a string. responseHead checks status, body and headers first and returns empty
 * before building anything, so a caller can still hand the untouched answer to fillReply. A change
 * to the header order or the connection rule in one function has to be made in the other.
 */
#include "httpserver/response_head.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/beast/http/status.hpp>

#include "base/text.h"

namespace tormel::httpserver {

namespace http = boost::beast::http;

namespace {

// The library keeps a name or a value with its two separator bytes in a
// 16-bit length.
constexpr std::size_t kLongestPart = std::numeric_limits<std::uint16_t>::max() - 2;

bool framingHeader(std::string_view name) {
  return text::equalsIgnoringAsciiCase(name, "Connection") ||
         text::equalsIgnoringAsciiCase(name, "Content-Length") ||
         text::equalsIgnoringAsciiCase(name, "Transfer-Encoding");
}

// A value without the spaces and tabs at either end, as the library keeps it.
std::string_view trimmedValue(std::string_view value) {
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  // For "  \tpadded value\t " the first byte kept is at 3 and the last at 14, so 14 - 3 + 1 = 12
  // bytes stay.
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

void fillReply(beastReply& out, httpResponse answer, connectionAfter after,
               unsigned requestVersion) {
  const bool keep = after == connectionAfter::kept;
  out.version(11);
  out.result(static_cast<unsigned>(answer.status));
  for (const auto& [name, value] : answer.headers) {
    out.insert(name, value);
  }
  out.body() = std::move(answer.body);
  out.keep_alive(keep);
  // The message is always version 1.1, where staying open is the default and keep_alive(true) adds
  // no header. A 1.0 peer assumes the opposite, so it has to be told.
  if (keep && requestVersion < 11) {
    out.set(http::field::connection, "keep-alive");
  }
  // Has to follow the body, since Content-Length is computed from it.
  out.prepare_payload();
}

std::optional<std::string> responseHead(const httpResponse& answer, connectionAfter after,
                                        unsigned requestVersion) {
  const int status = answer.status;
  if (status < 100 || status > 999) {
    return std::nullopt;
  }
  const bool bodyless = status / 100 == 1 || status == 204 || status == 304;
  if (bodyless && !answer.body.empty()) {
    return std::nullopt;
  }
  const headerList& headers = answer.headers;
  std::size_t size = 64;
  for (auto header = headers.begin(); header != headers.end(); ++header) {
    const auto& [name, value] = *header;
    if (framingHeader(name) || name.size() > kLongestPart || value.size() > kLongestPart) {
      return std::nullopt;
    }
    // The library's map moves a second header of a name next to the first.
    for (auto later = std::next(header); later != headers.end(); ++later) {
      if (later->first.size() == name.size() && text::equalsIgnoringAsciiCase(later->first, name)) {
        return std::nullopt;
      }
    }
    size += name.size() + value.size() + 4;
  }

  std::string out;
  out.reserve(size);
  out.append("HTTP/1.1 ");
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  // The range check above guarantees exactly three digits: 431 gives 4, then 43 % 10 = 3, then 1.
  const char digits[3] = {static_cast<char>('0' + status / 100),
                          static_cast<char>('0' + status / 10 % 10),
                          static_cast<char>('0' + status % 10)};
  out.append(digits, 3);
  out.push_back(' ');
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& [name, value] : headers) {
    appendHeader(out, name, trimmedValue(value));
  }
  if (after == connectionAfter::closed) {
    appendHeader(out, "Connection", "close");
  } else if (requestVersion < 11) {
    appendHeader(out, "Connection", "keep-alive");
  }
  // A 64-bit size has at most 20 digits, so to_chars cannot run out of room.
  char length[24];
  const auto end = std::to_chars(std::begin(length), std::end(length), answer.body.size()).ptr;
  appendHeader(out, "Content-Length", std::string_view(length, end - length));
  out.append("\r\n");
  return out;
}

}  // namespace tormel::httpserver
