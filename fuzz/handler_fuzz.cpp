// The agent's request handler fed raw bytes from a connection: the server's
// request reader reads one request after another from the input, as the
// server's connection loop does, with the same limits, and each goes to
// agent::handle with its header parsed once.
//
// The first byte of an input sets the agent's state before its requests:
// bit 0 reporting on, bit 1 autostart on, bit 2 an attempt in flight. Bit 3
// pads the first request's header, after its first line, with a field that
// brings it to within a few hundred bytes of the header limit (the second
// byte picks where), so that sizes on both sides of the limit are met.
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
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/handler.h"
#include "fuzz_support.h"
#include "httpserver/request_reader.h"
#include "localstate/files.h"
#include "localstate/settings.h"

namespace {

namespace http = boost::beast::http;
using namespace tormel;

const std::string kToken = "ab23456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr unsigned short kPort = 8080;
const std::string kDevice = "00112233445566778899aabbccddeeff";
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
    // Only compared with the Host of each request; nothing listens there.
    self.port = kPort;
    self.readMemory = []() -> Result<meminfo::memory> {
      return meminfo::memory{8ull << 30, 3ull << 30};
    };
    self.startReport = [this](agent::trigger) { ++reportsStarted; };
  }

  void reset(std::uint8_t state) {
    // The attempt an earlier input left under way ends first.
    if (self.report.snapshot().running) {
      self.report.finish(Status{});
    }
    if (state & 4) {
      // Claimed while reporting is on; the settings below cancel it when
      // they have reporting off, as a change on the page does.
      replace({kDevice, endpoint, true, false});
      (void)self.report.claim();
    }
    replace({kDevice, endpoint, (state & 1) != 0, (state & 2) != 0});
    reportsStarted = 0;
  }

  void replace(const localstate::settings& next) {
    (void)self.report.change(
        [&next](const localstate::settings&) { return Result<localstate::settings>(next); });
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
  TORMEL_FUZZ_CHECK(status == 200 || status == 204 || status == 303 || status == 400 ||
                    status == 403 || status == 404 || status == 500);
  // Past the host check only with one Host that names the agent itself.
  if (status != 403) {
    const std::string* host = nullptr;
    int hosts = 0;
    for (const auto& [name, value] : request.headers) {
      if (name.size() == 4 && std::equal(name.begin(), name.end(), "host", [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
          })) {
        host = &value;
        ++hosts;
      }
    }
    TORMEL_FUZZ_CHECK(hosts == 1);
    const std::string port = ":" + std::to_string(kPort);
    TORMEL_FUZZ_CHECK(host->ends_with(port));
    const std::string name = host->substr(0, host->size() - port.size());
    std::string lower = name;
    for (char& c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    TORMEL_FUZZ_CHECK(name == "127.0.0.1" || lower == "localhost");
  }
  if (status == 204) {
    // Only the browser's icon request, which needs no token: nothing.
    auto target = agent::parseTarget(request.target);
    TORMEL_FUZZ_CHECK(target && request.method == "GET" && target->path == "/favicon.ico");
    TORMEL_FUZZ_CHECK(response.body.empty());
    return;
  }
  if (status == 303) {
    // Only a page visit with a ticket, sent on to the tokenized page.
    auto target = agent::parseTarget(request.target);
    TORMEL_FUZZ_CHECK(target && request.method == "GET" && target->path == "/" &&
                      !agent::firstQueryValue(target->rawQuery, "ticket").empty());
    const std::string* location = response.find("Location");
    TORMEL_FUZZ_CHECK(location != nullptr && *location == "/?token=" + kToken);
    return;
  }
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

  const localstate::settings after = h.self.report.settings();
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

// What the server does for a request whose header is in: the body kept as
// far as the agent's limit for it, the rest read and dropped. False when
// the request never becomes whole, so nothing would be handled.
bool readBody(harness& h, const agent::parsedRequest& parsed, httpserver::requestReader& reader,
              std::string_view& rest) {
  if (reader.is_done()) {
    return true;
  }
  const std::size_t keep = h.self.bodyLimit(parsed);
  if (!reader.planBody(keep)) {
    return true;
  }
  reader.eager(true);
  while (!reader.is_done()) {
    // The input ended first: the server would wait for the rest.
    if (rest.empty()) {
      return false;
    }
    boost::beast::error_code ec;
    const std::size_t used = reader.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec == http::error::body_limit) {
      break;
    }
    if (ec || used == 0) {
      return false;
    }
  }
  reader.finishBody();
  const agent::httpRequest& request = reader.request();
  TORMEL_FUZZ_CHECK(request.body.size() <= keep);
  return true;
}

enum class headerOutcome { whole, waiting, malformed, tooLarge };

// Reads a header as the server does: its read buffer never holds more than
// the limit, so a header that has not ended by then is refused. The bytes
// the reader took for the header come back in used.
headerOutcome readHeader(httpserver::requestReader& reader, std::string_view& rest,
                         std::size_t& used) {
  reader.eager(false);
  used = 0;
  while (!reader.is_header_done()) {
    if (rest.empty()) {
      return headerOutcome::waiting;
    }
    const std::size_t window = std::min(rest.size(), httpserver::kHeaderLimit);
    boost::beast::error_code ec;
    const std::size_t taken = reader.put(boost::asio::buffer(rest.data(), window), ec);
    rest.remove_prefix(taken);
    used += taken;
    if (ec == http::error::header_limit) {
      return headerOutcome::tooLarge;
    }
    if (ec == http::error::need_more) {
      if (window == httpserver::kHeaderLimit && taken == 0) {
        return headerOutcome::tooLarge;
      }
      if (taken == 0) {
        return headerOutcome::waiting;
      }
      continue;
    }
    if (ec) {
      return headerOutcome::malformed;
    }
  }
  return httpserver::requestReader::headerFits(used) ? headerOutcome::whole
                                                     : headerOutcome::tooLarge;
}

// The input with the padding field of bit 3 in place, when asked for.
std::string padded(std::uint8_t state, std::string_view input) {
  auto lineEnd = input.find("\r\n");
  if ((state & 8) == 0 || input.empty() || lineEnd == std::string_view::npos) {
    return std::string(input);
  }
  const std::size_t fill =
      httpserver::kHeaderLimit - 600 + static_cast<unsigned char>(input[0]) * 4;
  std::string out(input.substr(1, lineEnd + 1));
  out += "X-Pad: " + std::string(fill, 'p') + "\r\n";
  out += input.substr(lineEnd + 2);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static harness h;
  if (size == 0) {
    return 0;
  }
  h.reset(data[0]);
  const std::string input = padded(data[0], fuzz::asText(data + 1, size - 1));
  std::string_view rest = input;

  for (std::size_t n = 0; n < kMostRequests && !rest.empty(); ++n) {
    // Where the header ends if it is whole: the first empty line.
    const std::string_view start = rest;
    const std::size_t headerEnd = start.find("\r\n\r\n");
    httpserver::requestReader reader;
    std::size_t headerBytes = 0;
    headerOutcome outcome = readHeader(reader, rest, headerBytes);
    // Its size alone decides against the limit: one past it is never
    // taken, and one within it is refused as too large only for a field
    // the parser cannot hold (a folded value past 4 KiB).
    if (outcome == headerOutcome::tooLarge && headerEnd != std::string_view::npos &&
        headerEnd + 4 <= httpserver::kHeaderLimit) {
      const std::string_view header = start.substr(0, headerEnd);
      TORMEL_FUZZ_CHECK(header.find("\r\n ") != std::string_view::npos ||
                        header.find("\r\n\t") != std::string_view::npos);
    }
    if (outcome != headerOutcome::whole) {
      // An incomplete header waits for more; a malformed one or one past
      // the limit gets the server's own answer and the connection ends.
      return 0;
    }
    TORMEL_FUZZ_CHECK(headerBytes == headerEnd + 4);

    const bool keepAlive = reader.keep_alive();
    // Read once from the header, as the server's parse step does.
    const agent::parsedRequest parsed = h.self.parse(reader.request());
    if (!readBody(h, parsed, reader, rest)) {
      return 0;
    }
    const agent::httpRequest& request = reader.request();

    if (request.method == "POST") {
      auto target = agent::parseTarget(request.target);
      if (target && target->path == "/api/exit") {
        continue;
      }
    }

    const localstate::settings before = h.self.report.settings();
    const agent::httpResponse response = h.self.handle(parsed, request);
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
