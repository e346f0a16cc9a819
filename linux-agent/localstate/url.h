#pragma once

#include <optional>
#include <string_view>

#include <boost/url/url_view.hpp>

namespace tormel::localstate {

// Boost.URL 1.81's RFC 3986 parsers, plus the rule they miss: after an
// authority the path is empty or begins with "/". Without it "h:80x/" reads
// as port 80 with the path "x/" and "127.0.0.1x" as the host 127.0.0.1
// (boostorg/url#680, #755). The view refers to text.
std::optional<boost::urls::url_view> parseURIReference(std::string_view text);
std::optional<boost::urls::url_view> parseURI(std::string_view text);

}  // namespace tormel::localstate
