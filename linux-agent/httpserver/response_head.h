#pragma once

#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "httpserver/http_types.h"

namespace tormel::httpserver {

// Whether the connection stays open after an answer.
enum class connectionAfter { kept, closed };

using beastReply = boost::beast::http::response<boost::beast::http::string_body>;

// The answer as the library's message, ready for its serializer: HTTP/1.1,
// the headers in their order, the connection header the peer needs, the
// body and its length. Throws what the library throws for a status or a
// header it cannot send.
void fillReply(beastReply& out, httpResponse answer, connectionAfter after,
               unsigned requestVersion);

// The status line and header block that the library's serializer writes
// for fillReply's message, byte for byte, made in one string without the
// library's header map. Empty when the answer needs the library's own
// path: a header that framing decides (Connection, Content-Length,
// Transfer-Encoding), two headers of one name, a status outside 100 to
// 999, a body on a status that allows none, or a name or value past the
// library's length limit.
std::optional<std::string> responseHead(const httpResponse& answer, connectionAfter after,
                                        unsigned requestVersion);

}  // namespace tormel::httpserver
