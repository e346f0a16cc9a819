#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tormel::agent {

// A request as the handler sees it, independent of the HTTP library.
struct httpRequest {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // raw request target: path and query, still encoded
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;           // at most the limit the handler asked for
  bool bodyTooLarge = false;  // more followed; the connection closes after the answer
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

}  // namespace tormel::agent
