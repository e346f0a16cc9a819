// The agent's request handler fed raw bytes from a connection: Beast's
// parser reads one request after another from the input, as the server's
// connection loop does, and each goes to agent::handler.
//
// The first byte of an input sets the agent's state before its requests:
// bit 0 reporting on, bit 1 autostart on, bit 2 an attempt in flight.
//
// Nothing here may leave the scratch directory: report attempts go to a
// counter instead of a thread, and no systemctl is found on PATH, so
// autostart changes and uninstall fail with their error answers. POST
// /api/exit can only end the process; such requests are skipped.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/handler.h"
#include "agent/upload.h"
#include "fuzz_support.h"
#include "localstate/files.h"
#include "localstate/settings.h"

namespace {

namespace http = boost::beast::http;
using namespace tormel;

const std::string kToken = "ab23456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kDevice = "00112233445566778899aabbccddeeff";
// As in the server: generous limits for the header and a drained body.
constexpr std::uint32_t kHeaderLimit = 1u << 20;
constexpr std::size_t kDrainLimit = 1u << 20;
constexpr std::size_t kMostRequests = 16;

// A loopback port nothing listens on, so that an endpoint the fuzzer keeps
// could never reach a real server.
unsigned short closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fuzz::fail("cannot find a free loopback port", __FILE__, __LINE__);
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

struct harness {
  fuzz::scratchDir dir;
  localstate::paths where = fuzz::pathsUnder(dir.path());
  std::string endpoint = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/ram/report";
  agent::agent self{localstate::settings{kDevice, endpoint, false, false}, where};
  int reportsStarted = 0;
  // TORMEL_FUZZ_TRACE=1 prints each request's answer, to read a reproducer.
  bool trace = std::getenv("TORMEL_FUZZ_TRACE") != nullptr;

  harness() {
    if (!localstate::makeDirectories(dir / "emptybin")) {
      fuzz::fail("cannot create the scratch folders", __FILE__, __LINE__);
    }
    ::setenv("PATH", (dir / "emptybin").c_str(), 1);
    self.token = kToken;
    self.readMemory = []() -> Result<meminfo::memory> {
      return meminfo::memory{8ull << 30, 3ull << 30};
    };
    self.startReport = [this] { ++reportsStarted; };
  }

  void reset(std::uint8_t state) {
    std::lock_guard lock(self.mu);
    self.cfg = {kDevice, endpoint, (state & 1) != 0, (state & 2) != 0};
    self.pending.reset();
    self.running = false;
    if (state & 4) {
      self.running = true;
      self.pending = std::make_shared<agent::cancellation>(std::chrono::steady_clock::now() +
                                                           std::chrono::seconds(8));
    }
    reportsStarted = 0;
  }
};

const std::array<std::pair<std::string_view, std::string_view>, 5> kSecurity = {{
    {"Cache-Control", "no-store"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy",
     "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src "
     "'self'; img-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'"},
}};

void checkAnswer(harness& h, const agent::httpRequest& request, const agent::httpResponse& response,
                 const localstate::settings& before) {
  TORMEL_FUZZ_CHECK(response.headers.size() >= kSecurity.size());
  for (std::size_t i = 0; i < kSecurity.size(); ++i) {
    TORMEL_FUZZ_CHECK(response.headers[i].first == kSecurity[i].first);
    TORMEL_FUZZ_CHECK(response.headers[i].second == kSecurity[i].second);
  }
  const int status = response.status;
  TORMEL_FUZZ_CHECK(status == 200 || status == 400 || status == 403 || status == 404 ||
                    status == 500);
  const std::string* type = response.find("Content-Type");
  TORMEL_FUZZ_CHECK(type != nullptr);
  TORMEL_FUZZ_CHECK(!response.body.empty());
  if (status != 200) {
    TORMEL_FUZZ_CHECK(*type == "text/plain; charset=utf-8");
    TORMEL_FUZZ_CHECK(response.body.back() == '\n');
  } else if (*type == "application/json; charset=utf-8") {
    TORMEL_FUZZ_CHECK(response.body.back() == '\n');
    TORMEL_FUZZ_CHECK(response.body.find_first_of("<>&") == std::string::npos);
    TORMEL_FUZZ_CHECK(nlohmann::json::accept(response.body));
  } else {
    TORMEL_FUZZ_CHECK(*type == "text/html; charset=utf-8");
    TORMEL_FUZZ_CHECK(request.method == "GET");
  }

  // Past the token check only with the token in its one place: the first
  // token header, except for the page, which takes it from the query.
  if (status != 403 && status != 400) {
    auto target = agent::parseTarget(request.target);
    TORMEL_FUZZ_CHECK(target.has_value());
    if (request.method == "GET" && target->path == "/") {
      TORMEL_FUZZ_CHECK(target->rawQuery.size() >= kToken.size());
    } else {
      const std::string* first = nullptr;
      for (const auto& [name, value] : request.headers) {
        if (first == nullptr && name.size() == 18 &&
            std::equal(name.begin(), name.end(), "x-ram-tormel-token", [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
          first = &value;
        }
      }
      TORMEL_FUZZ_CHECK(first != nullptr && *first == kToken);
    }
  }

  localstate::settings after;
  {
    std::lock_guard lock(h.self.mu);
    after = h.self.cfg;
  }
  TORMEL_FUZZ_CHECK(after.DeviceID == kDevice);
  const bool saved = status == 200 && response.body == "{\"status\":\"saved\"}\n";
  if (!saved) {
    TORMEL_FUZZ_CHECK(after == before);
    return;
  }
  // A saved change is in force and on disk, and passes the rules it is
  // loaded by.
  Result<localstate::settings> loaded = localstate::loadSettings(h.where);
  TORMEL_FUZZ_CHECK(loaded.ok());
  TORMEL_FUZZ_CHECK(*loaded == after);
  TORMEL_FUZZ_CHECK(after.StartWithLinux == before.StartWithLinux);
}

// What the server does for a request whose header is in: the route's body
// limit, a body past it cut and flagged. False when the request never
// becomes whole, so nothing would be handled.
bool readBody(http::request_parser<http::string_body>& parser, std::string_view& rest,
              agent::httpRequest& request) {
  if (parser.is_done()) {
    return true;
  }
  const std::size_t kept = agent::requestBodyLimit(request);
  const std::size_t drain = std::max(kept, kDrainLimit);
  if (auto declared = parser.content_length(); declared && *declared > drain) {
    request.bodyTooLarge = true;
    return true;
  }
  parser.body_limit(drain);
  parser.eager(true);
  while (!parser.is_done()) {
    // The input ended first: the server would wait for the rest.
    if (rest.empty()) {
      return false;
    }
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec == http::error::body_limit) {
      request.bodyTooLarge = true;
      return true;
    }
    if (ec || used == 0) {
      return false;
    }
  }
  std::string& body = parser.get().body();
  if (body.size() > kept) {
    body.resize(kept);
    request.bodyTooLarge = true;
  }
  request.body = std::move(body);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static harness h;
  if (size == 0) {
    return 0;
  }
  h.reset(data[0]);
  std::string_view rest = fuzz::asText(data + 1, size - 1);

  for (std::size_t n = 0; n < kMostRequests && !rest.empty(); ++n) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    parser.eager(false);
    while (!parser.is_header_done()) {
      if (rest.empty()) {
        return 0;
      }
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
      if (ec || used == 0) {
        // An incomplete header waits for more; a malformed one gets the
        // server's own answer and the connection ends.
        return 0;
      }
    }

    agent::httpRequest request;
    const auto& message = parser.get();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const bool keepAlive = message.keep_alive();
    if (!readBody(parser, rest, request)) {
      return 0;
    }

    if (request.method == "POST") {
      auto target = agent::parseTarget(request.target);
      if (target && target->path == "/api/exit") {
        continue;
      }
    }

    localstate::settings before;
    {
      std::lock_guard lock(h.self.mu);
      before = h.self.cfg;
    }
    agent::httpResponse response;
    h.self.handler(response, request);
    if (h.trace) {
      std::fprintf(stderr, "%s %s -> %d %s", request.method.c_str(), request.target.c_str(),
                   response.status, response.status == 200 ? "\n" : response.body.c_str());
    }
    checkAnswer(h, request, response, before);
    if (response.closeConnection || request.bodyTooLarge || !keepAlive) {
      return 0;
    }
  }
  return 0;
}
