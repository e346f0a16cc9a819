#pragma once

#include <any>
#include <string>
#include <utility>
#include <vector>

namespace tormel::httpserver {

// A request as the handler sees it, independent of the HTTP library.
struct httpRequest {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // raw request target: path and query, still encoded
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;                                          // at most what the route keeps of it
  // More followed than the route keeps (a route that keeps nothing ignores a
  // body that could be read whole), or the body was not read to its end;
  // the connection closes after the answer.
  bool bodyTooLarge = false;
  // What the handler's parse step made of the header, once, on the I/O
  // thread; the server only carries it along to the answer.
  std::any parsed;
};

// The single answer the handler writes.
struct httpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // set() replaces
  std::string body;
  bool closeConnection = false;

  void set(const std::string& name, const std::string& value);
  const std::string* find(const std::string& name) const;
};

}  // namespace tormel::httpserver
