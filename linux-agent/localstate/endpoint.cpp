#include "localstate/endpoint.h"

#include <exception>
#include <string>

#include "base/text.h"
#include "localstate/url.h"

namespace tormel::localstate {

namespace {

Status judge(std::string_view text) {
  auto parsed = parseURIReference(text);
  if (!parsed) {
    return makeError(kEndpointInvalid);
  }
  const boost::urls::url_view& url = *parsed;
  // The host as written, without port or IPv6 brackets: only the plain
  // spellings of the loopback host count, not percent-escaped ones.
  const std::string host(url.encoded_host_address());
  if (host.empty()) {
    return makeError(kEndpointInvalid);
  }
  // A bare "?" or "#" carries nothing and is let through.
  if (url.has_userinfo() || !url.encoded_query().empty() || !url.encoded_fragment().empty()) {
    return makeError(kEndpointInvalid);
  }
  const std::string scheme = text::asciiLowered(url.scheme());
  if (scheme == "https") {
    return {};
  }
  if (scheme == "http") {
    const std::string name = text::asciiLowered(host);
    if (name == "127.0.0.1" || name == "localhost" || name == "::1") {
      return {};
    }
  }
  return makeError(kEndpointNeedsHttps);
}

}  // namespace

Status validateEndpoint(std::string_view url) {
  try {
    return judge(url);
  } catch (const std::exception&) {
    // Only allocation can throw here; a URL we cannot examine is not accepted.
    return makeError(kEndpointInvalid);
  }
}

}  // namespace tormel::localstate
