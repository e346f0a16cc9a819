/*
 * Sorts a request by the first rule that settles it: the target's form, then the report path with
 * its method and content type, then GET or HEAD, then the read paths. The query string plays no
 * part.
 */
#include "server/route.h"

#include "base/text.h"

namespace tormel::collector {

namespace {

bool isJson(std::string_view contentType) {
  std::string_view mediaType = text::trimBlanks(contentType.substr(0, contentType.find(';')));
  return text::equalsIgnoringAsciiCase(mediaType, "application/json");
}

}  // namespace

routeVerdict routeOf(std::string_view method, std::string_view target,
                     const std::vector<std::string_view>& contentTypes) {
  if (target.empty() || target.front() != '/') {
    return routeVerdict::badTarget;
  }
  std::string_view path = target.substr(0, target.find('?'));
  if (path == kReportPath) {
    if (method != "POST") {
      return routeVerdict::methodNotAllowed;
    }
    if (contentTypes.size() != 1 || !isJson(contentTypes.front())) {
      return routeVerdict::notJson;
    }
    return routeVerdict::handler;
  }
  // Whatever the path: a GET for an unknown one also goes to the handler, so notFound is left to
  // other methods.
  if (method == "GET" || method == "HEAD") {
    return routeVerdict::handler;
  }
  for (const auto readPath : kReadPaths) {
    if (path == readPath) {
      return routeVerdict::readOnly;
    }
  }
  return routeVerdict::notFound;
}

}  // namespace tormel::collector
