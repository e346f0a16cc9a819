#include "cli/local_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

// Asio's scheduler trips -Wnull-dereference once inlined here; the
// pointers it dereferences are set whenever those paths run.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#pragma GCC diagnostic pop

#include "base/account.h"
#include "base/sys.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "cli/listener_owner.h"
#include "localstate/files.h"
#include "localstate/local_api.h"

namespace tormel::cli {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using errorCode = boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using localstate::kTokenHeader;
using localstate::portNumber;
constexpr std::string_view kLoopback = "127.0.0.1";
// Generous for an answer of the agent's, small enough to bound the memory.
constexpr std::uint32_t kHeaderLimit = 1 << 20;

// A header value may not end the line or carry other control characters;
// written as it is, it would split the request.
bool validHeaderValue(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      return false;
    }
  }
  return true;
}

// The system's reason in the lower-case form of the other messages:
// "connection refused".
std::string reason(const errorCode& ec) {
  std::string text = ec.message();
  if (ec.category() == boost::system::system_category() && !text.empty()) {
    text[0] = text::asciiLower(text[0]);
  }
  return text;
}

// One exchange on a single-threaded loop; a timer closes the socket at the
// limit, which ends whichever operation is waiting.
class exchange {
 public:
  exchange(const localstate::destination& where, unsigned short port,
           http::request<http::string_body> request, std::size_t keep)
      : where_(where),
        port_(port),
        keep_(keep),
        request_(std::move(request)),
        socket_(io_),
        deadline_(io_, kLocalAgentLimit) {}

  Result<localAnswer> run() {
    Status crashed;
    deadline_.async_wait([this](errorCode ec) {
      if (!ec) {
        timedOut_ = true;
        errorCode ignored;
        socket_.close(ignored);
      }
    });
    asio::co_spawn(io_, talk(), [&](std::exception_ptr thrown) {
      deadline_.cancel();
      if (thrown) {
        try {
          std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
          crashed = makeError(e.what());
        } catch (...) {
          crashed = makeError("local agent request failed");
        }
      }
    });
    io_.run();
    TORMEL_TRY(std::move(crashed));
    TORMEL_TRY(std::move(outcome_));
    return std::move(answer_);
  }

 private:
  void fail(std::string_view step, const errorCode& ec) {
    outcome_ = makeError(timedOut_ ? fmt::format("timeout after {}s", kLocalAgentLimit.count())
                                   : fmt::format("{}{}", step, reason(ec)));
  }

  asio::awaitable<void> talk() {
    const std::string dial = fmt::format("dial tcp {}:{}: ", kLoopback, where_.portText);
    // Opened here so that the descriptor is close-on-exec from the start.
    auto opened = sys::socket(AF_INET, SOCK_STREAM, 0);
    if (!opened) {
      fail(dial + "socket: ", errorCode(opened.error().code, boost::system::system_category()));
      co_return;
    }
    uniqueFd fd = std::move(*opened);
    errorCode assigned;
    socket_.assign(tcp::v4(), fd.get(), assigned);
    if (assigned) {
      fail(dial + "socket: ", assigned);
      co_return;
    }
    // The socket owns the descriptor from here on.
    (void)fd.release();
    const tcp::endpoint to(asio::ip::make_address_v4(std::string(kLoopback)), port_);
    if (auto [ec] = co_await socket_.async_connect(to, kTuple); ec) {
      fail(dial + "connect: ", ec);
      co_return;
    }
    // Judged on this very connection: a listener checked before connecting
    // could have been replaced by another account's in between.
    auto own = checkOwnPeer(socket_.native_handle(), port_, deadline_.expiry());
    if (!own) {
      outcome_ = own.takeError();
      co_return;
    }
    if (*own == peerAcceptance::stillQueued) {
      // The wait for the accept ran out the exchange's own limit.
      timedOut_ = true;
      fail("", {});
      co_return;
    }
    if (auto [ec, n] = co_await http::async_write(socket_, request_, kTuple); ec) {
      fail("write: ", ec);
      co_return;
    }

    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> parser;
    for (;;) {
      parser.emplace();
      parser->header_limit(kHeaderLimit);
      if (auto [ec, n] = co_await http::async_read_header(socket_, buffer, *parser, kTuple); ec) {
        fail("read: ", ec);
        co_return;
      }
      answer_.status = parser->get().result_int();
      // Interim answers come before the real one; 101 is final.
      if (answer_.status < 100 || answer_.status >= 200 || answer_.status == 101) {
        break;
      }
    }

    std::string kept(keep_, '\0');
    std::size_t got = 0;
    while (!parser->is_done() && got < kept.size()) {
      parser->get().body().data = kept.data() + got;
      parser->get().body().size = kept.size() - got;
      auto [ec, n] = co_await http::async_read(socket_, buffer, *parser, kTuple);
      got = kept.size() - parser->get().body().size;
      // A failure here, the limit included, keeps what came so far.
      if (ec && ec != http::error::need_buffer) {
        break;
      }
    }
    kept.resize(got);
    answer_.body = std::move(kept);
    errorCode ignored;
    socket_.close(ignored);
  }

  const localstate::destination& where_;
  unsigned short port_;
  std::size_t keep_;
  http::request<http::string_body> request_;
  asio::io_context io_{1};
  tcp::socket socket_;
  asio::steady_timer deadline_;
  bool timedOut_ = false;
  Status outcome_;
  localAnswer answer_;
};

// One request to the agent the session names, once its listener is seen to
// be the calling user's; a POST carries payload as JSON.
Result<localAnswer> talkTo(const localstate::session& current, http::verb verb,
                           std::string_view path, const std::string* payload, std::size_t keep) {
  // Checked on the connection too; here first, so that the refusal is all
  // the caller reads, without the request's name before it.
  TORMEL_TRY(account::checkDistinct(::getuid()));
  TORMEL_TRY_ASSIGN(const localstate::destination to, localstate::destinationOf(current.URL));

  try {
    const std::string url = fmt::format("http://{}{}", to.authority, path);
    auto failed = [&](std::string_view why) {
      return makeError(
          fmt::format("{} \"{}\": {}", verb == http::verb::post ? "Post" : "Get", url, why));
    };

    if (!validHeaderValue(current.Token)) {
      return failed(fmt::format("invalid header field value for \"{}\"", kTokenHeader));
    }
    const auto port = portNumber(to.portText);
    if (!port) {
      return failed(fmt::format("dial tcp: address {}: invalid port", to.portText));
    }

    http::request<http::string_body> request{verb, path, 11};
    request.set(http::field::host, to.hostHeader);
    request.set(kTokenHeader, current.Token);
    if (payload != nullptr) {
      request.set(http::field::content_type, "application/json");
      request.body() = *payload;
      request.prepare_payload();
    }

    auto reply = exchange(to, *port, std::move(request), keep).run();
    if (!reply) {
      return failed(reply.error().text);
    }
    return std::move(*reply);
  } catch (const std::exception& e) {
    return makeError(e.what());
  }
}

}  // namespace

Result<localAnswer> askAgent(const localstate::session& current, std::string_view path,
                             const localstate::json& body) {
  std::string payload;
  try {
    payload = localstate::encodeJSON(body, localstate::jsonLayout::compact);
  } catch (const std::exception& e) {
    return makeError(e.what());
  }
  return talkTo(current, http::verb::post, path, &payload, kKeptAnswerBytes);
}

Result<localAnswer> getFromAgent(const localstate::session& current, std::string_view path,
                                 std::size_t keep) {
  return talkTo(current, http::verb::get, path, nullptr, keep);
}

Status postLocal(std::string_view path, const localstate::json& body,
                 const localstate::paths& where) {
  TORMEL_TRY_ASSIGN(const std::string text, localstate::readWholeFile(where.sessionFile));
  TORMEL_TRY_ASSIGN(const localstate::session current, localstate::decodeSession(text));
  TORMEL_TRY_ASSIGN(const localAnswer reply, askAgent(current, path, body));
  if (reply.status >= 200 && reply.status <= 299) {
    return {};
  }
  return makeError(fmt::format("local agent returned HTTP {}: {}", reply.status,
                               text::terminalText(reply.body)));
}

}  // namespace tormel::cli
