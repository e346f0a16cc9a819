#pragma once

#include <any>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tormel::httpserver {

using headerList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called name, in any letter case; null when
// there is none.
const std::string* firstHeader(const headerList& headers, std::string_view name);

// A request as the handler sees it, independent of the HTTP library.
struct httpRequest {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // raw request target: path and query, still encoded
  headerList headers;  // in arrival order
  std::string body;    // at most what the route keeps of it
  // More followed than the route keeps (a route that keeps nothing ignores a
  // body that could be read whole), or the body was not read to its end;
  // the connection closes after the answer.
  bool bodyTooLarge = false;

  const std::string* find(std::string_view name) const { return firstHeader(headers, name); }
  // What the handler's parse step made of the header, once, on the I/O
  // thread; the server only carries it along to the answer.
  std::any parsed;
};

// The single answer the handler writes.
struct httpResponse {
  int status = 200;
  headerList headers;  // set() replaces
  std::string body;
  bool closeConnection = false;

  void set(const std::string& name, const std::string& value);
  const std::string* find(std::string_view name) const { return firstHeader(headers, name); }
};

}  // namespace tormel::httpserver
