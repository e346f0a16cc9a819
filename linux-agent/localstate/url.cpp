/*
 * Turns text into a URL view if both the library parser and one added path check accept it; either
 * refusal gives nullopt.
 */
#include "localstate/url.h"

#include <boost/url/parse.hpp>

namespace tormel::localstate {

namespace {

std::optional<boost::urls::url_view> checked(
    const boost::system::result<boost::urls::url_view>& parsed) {
  if (!parsed) {
    return std::nullopt;
  }
  const boost::urls::url_view& url = *parsed;
  const std::string_view path = url.encoded_path();
  // A path such as "a/b" is legal when there is no authority, so the check leaves it alone.
  if (url.has_authority() && !path.empty() && path.front() != '/') {
    return std::nullopt;
  }
  return url;
}

}  // namespace

std::optional<boost::urls::url_view> parseURIReference(std::string_view text) {
  return checked(boost::urls::parse_uri_reference(text));
}

std::optional<boost::urls::url_view> parseURI(std::string_view text) {
  return checked(boost::urls::parse_uri(text));
}

}  // namespace tormel::localstate
