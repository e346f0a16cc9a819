#include "upload/upload.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/unique_fd.h"
#include "test_servers.h"
#include "testsupport.h"
#include "timing.h"
#include "upload/curl_library.h"

namespace tormel::upload {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::scopedEnv;
using ::testing::StartsWith;
using testing::toolProcess;
using json = nlohmann::json;

const std::string kBody =
    R"({"device_id":"0123456789abcdef0123456789abcdef","total_bytes":1,"available_bytes":2,)"
    R"("reported_at":"2026-01-02T03:04:05Z"})";
const std::string kCanceled = "request canceled";
const std::string kDeadline = "deadline exceeded (8-second limit of an attempt)";
const std::string kRefused =
    "redirect refused: a report goes only to https, or to plain http on a loopback host";

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The value of a recorded request's header, or "" when absent.
std::string header(const json& request, const std::string& name) {
  for (const auto& pair : request["headers"]) {
    if (lowerCase(pair[0].get<std::string>()) == lowerCase(name)) {
      return pair[1].get<std::string>();
    }
  }
  return {};
}

std::vector<std::string> headerNames(const json& request) {
  std::vector<std::string> names;
  for (const auto& pair : request["headers"]) {
    names.push_back(lowerCase(pair[0].get<std::string>()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every hop's method and path, in order.
std::vector<std::string> hops(const std::vector<json>& log) {
  std::vector<std::string> out;
  for (const auto& request : log) {
    out.push_back(request["method"].get<std::string>() + " " + request["path"].get<std::string>());
  }
  return out;
}

// This process's TCP sockets that are still connected, in any state, to
// 127.0.0.1:port: inodes of /proc/net/tcp that one of its descriptors holds.
std::size_t connectionsTo(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
  std::set<std::string> inodes;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (remote == wanted && inode != "0") {
      inodes.insert("socket:[" + inode + "]");
    }
  }
  std::size_t held = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && inodes.count(target.string()) != 0) {
      ++held;
    }
  }
  return held;
}

// A name off the loopback list that clients made by pinnedClient lead to
// 127.0.0.1 without a look-up.
constexpr const char* kPinnedEndpointName = "report.test";
constexpr const char* kPinnedOtherName = "elsewhere.test";

// A listener on 127.0.0.1 and on ::1 at one port that never accepts: a
// connection that reaches it waits in the queue, where a non-blocking
// accept finds it afterwards.
class trapListener {
 public:
  trapListener() {
    for (int tries = 0; tries < 20 && port_ == 0; ++tries) {
      close();
      v4_ = listenOn(AF_INET, 0);
      if (v4_ < 0) {
        continue;
      }
      sockaddr_in bound{};
      socklen_t length = sizeof bound;
      ::getsockname(v4_, reinterpret_cast<sockaddr*>(&bound), &length);
      const int port = ntohs(bound.sin_port);
      v6_ = listenOn(AF_INET6, port);
      // Without IPv6 on loopback there is nothing to reach at [::].
      if (v6_ >= 0 || errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL) {
        port_ = port;
      }
    }
  }
  ~trapListener() { close(); }
  trapListener(const trapListener&) = delete;
  trapListener& operator=(const trapListener&) = delete;

  int port() const { return port_; }

  // The connections that arrived since the last call. They are kept open,
  // unanswered, until the trap goes: an attempt that reached it waits
  // there until it is cancelled.
  std::size_t reached() {
    std::size_t count = 0;
    for (int fd : {v4_, v6_}) {
      int peer;
      while (fd >= 0 &&
             (peer = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        held_.emplace_back(peer);
        ++count;
      }
    }
    return count;
  }

 private:
  static int listenOn(int family, int port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      return -1;
    }
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4->sin_port = htons(static_cast<uint16_t>(port));
      length = sizeof *v4;
    } else {
      int only = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      length = sizeof *v6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    return fd;
  }
  void close() {
    for (int* fd : {&v4_, &v6_}) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }

  int v4_ = -1;
  int v6_ = -1;
  int port_ = 0;
  std::vector<uniqueFd> held_;
};

// What waits unread on this process's one connection to 127.0.0.1:port
// (the receive queue of /proc/net/tcp), or nothing when there is no such
// connection or more than one.
std::optional<std::size_t> unreadBytesFrom(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
  std::set<std::string> held;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error) {
      held.insert(target.string());
    }
  }
  std::optional<std::size_t> unread;
  int found = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // ESTABLISHED, with the queues as "tx:rx" in hexadecimal.
    if (remote != wanted || state != "01" || held.count("socket:[" + inode + "]") == 0) {
      continue;
    }
    ++found;
    const auto colon = queues.find(':');
    if (colon != std::string::npos) {
      unread = std::stoul(queues.substr(colon + 1), nullptr, 16);
    }
  }
  return found == 1 ? unread : std::nullopt;
}

class uploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine's own proxy settings must not leak into these cases.
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
          "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      env_.push_back(std::make_unique<scopedEnv>(name, std::nullopt));
    }
    hostName_ = testing::hostsFileName();
    std::vector<std::string> names = {kPinnedEndpointName};
    if (hostName_) {
      names.push_back(*hostName_);
    }
    auto made = testing::makeCertificates(dir_.path(), names);
    ASSERT_TRUE(made);
    certs_ = *made;
    setEnv("SSL_CERT_FILE", certs_.caFile);
  }

  void setEnv(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<scopedEnv>(name, std::move(value)));
  }

  // The HTTPS sink, started on first use.
  int httpsPort() {
    if (!https_) {
      https_ = std::make_unique<toolProcess>(
          "report_sink.py", std::vector<std::string>{"--log", httpsLog(), "--cert", certs_.certFile,
                                                     "--key", certs_.keyFile});
    }
    return https_->port();
  }
  std::string httpsLog() const { return dir_ / "https.jsonl"; }
  std::string httpsURL(const std::string& path, const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(httpsPort()) + path;
  }

  // A plain-HTTP sink of its own, also started on first use.
  int plainPort() {
    if (!plain_) {
      plain_ = std::make_unique<toolProcess>("report_sink.py",
                                             std::vector<std::string>{"--log", plainLog()});
    }
    return plain_->port();
  }
  std::string plainLog() const { return dir_ / "plain.jsonl"; }
  std::string plainURL(const std::string& path, const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(plainPort()) + path;
  }

  int proxyPort(bool refuse = false) {
    auto& proxy = refuse ? refusingProxy_ : proxy_;
    if (!proxy) {
      std::vector<std::string> args = {"--log", proxyLog()};
      if (refuse) {
        args.push_back("--refuse");
      }
      proxy = std::make_unique<toolProcess>("connect_proxy.py", args);
    }
    return proxy->port();
  }
  std::string proxyLog() const { return dir_ / "proxy.jsonl"; }
  std::string proxyURL(bool refuse = false) {
    return "http://127.0.0.1:" + std::to_string(proxyPort(refuse));
  }

  Result<int> post(const std::string& url, std::chrono::milliseconds limit = 8s) {
    cancellation cancel(cancellation::clock::now() + limit);
    return postReport(url, kBody, cancel);
  }

  // A client of its own in which kPinnedEndpointName at the HTTPS sink's
  // port, and kPinnedOtherName at otherPort, lead to 127.0.0.1.
  std::unique_ptr<uploadClient> pinnedClient(int otherPort) {
    const Result<const curl::library*> lib = curl::shared();
    EXPECT_TRUE(lib) << lib.error().text;
    if (!lib) {
      return nullptr;
    }
    const std::vector<std::string> pinned = {
        std::string(kPinnedEndpointName) + ":" + std::to_string(httpsPort()) + ":127.0.0.1",
        std::string(kPinnedOtherName) + ":" + std::to_string(otherPort) + ":127.0.0.1"};
    return std::make_unique<uploadClient>(**lib, pinned);
  }

  // One attempt of a sequence to the HTTPS sink's /status/200, recorded
  // counting what the sink has received before it: a trusted attempt
  // reaches the sink, resuming a session or not as resumed says where it
  // says; an untrusted one fails on the certificate and sends nothing.
  void expectAttempt(const Result<int>& result, bool trusted, std::optional<bool> resumed,
                     std::size_t& recorded) {
    std::vector<json> log = testing::readJsonLines(httpsLog());
    if (!trusted) {
      ASSERT_FALSE(result);
      EXPECT_THAT(result.error().text, HasSubstr("certificate"));
      EXPECT_EQ(log.size(), recorded);
      return;
    }
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, 200);
    ASSERT_EQ(log.size(), ++recorded);
    if (resumed) {
      EXPECT_EQ(log.back()["session_reused"], *resumed);
    }
  }

  // A client of its own, so that no session of an earlier case is in it.
  std::unique_ptr<uploadClient> freshClient() {
    const Result<const curl::library*> lib = curl::shared();
    EXPECT_TRUE(lib) << lib.error().text;
    return lib ? std::make_unique<uploadClient>(**lib) : nullptr;
  }

  tormel::testing::tempDir dir_;
  testing::certificates certs_;
  std::optional<std::string> hostName_;
  std::vector<std::unique_ptr<scopedEnv>> env_;
  std::unique_ptr<toolProcess> https_, plain_, proxy_, refusingProxy_;
};

// Expected status of the last answer and the hops the sink saw.
struct statusCase {
  std::string path;
  int status;
  std::vector<std::string> hops;
};

TEST_F(uploadTest, StatusOfTheLastAnswerAndTheHopsTaken) {
  const std::vector<statusCase> cases = {
      {"/status/200", 200, {"POST /status/200"}},
      {"/status/204", 204, {"POST /status/204"}},
      {"/status/299", 299, {"POST /status/299"}},
      {"/status/503", 503, {"POST /status/503"}},
      {"/status/404", 404, {"POST /status/404"}},
      {"/status/500", 500, {"POST /status/500"}},
      {"/big", 200, {"POST /big"}},
      {"/redirect/302?to=/status/200",
       200,
       {"POST /redirect/302?to=/status/200", "GET /status/200"}},
      {"/redirect/301?to=/status/200",
       200,
       {"POST /redirect/301?to=/status/200", "GET /status/200"}},
      {"/redirect/303?to=/status/200",
       200,
       {"POST /redirect/303?to=/status/200", "GET /status/200"}},
      {"/redirect/307?to=/status/201",
       201,
       {"POST /redirect/307?to=/status/201", "POST /status/201"}},
      {"/redirect/308?to=/status/200",
       200,
       {"POST /redirect/308?to=/status/200", "POST /status/200"}},
      {"/redirect/302?to=/status/404",
       404,
       {"POST /redirect/302?to=/status/404", "GET /status/404"}},
      // Once turned into a GET, a later 307 repeats the GET.
      {"/redirect/302?to=/redirect/307%3Fto%3D/status/200",
       200,
       {"POST /redirect/302?to=/redirect/307%3Fto%3D/status/200",
        "GET /redirect/307?to=/status/200", "GET /status/200"}},
      {"/chain/10",
       200,
       {"POST /chain/10", "GET /chain/9", "GET /chain/8", "GET /chain/7", "GET /chain/6",
        "GET /chain/5", "GET /chain/4", "GET /chain/3", "GET /chain/2", "GET /chain/1",
        "GET /chain/0"}},
  };
  size_t seen = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.path);
    Result<int> result = post(httpsURL(row.path));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, row.status);
    std::vector<json> log = testing::readJsonLines(httpsLog());
    ASSERT_GE(log.size(), seen);
    std::vector<json> mine(log.begin() + static_cast<long>(seen), log.end());
    seen = log.size();
    EXPECT_EQ(hops(mine), row.hops);
    for (const auto& request : mine) {
      if (request["method"] == "POST") {
        EXPECT_EQ(request["body"], kBody);
        EXPECT_EQ(header(request, "Content-Type"), "application/json");
      } else {
        EXPECT_EQ(request["body"], "");
        EXPECT_EQ(header(request, "Content-Type"), "");
        EXPECT_EQ(header(request, "Content-Length"), "");
      }
      EXPECT_EQ(header(request, "Accept"), "application/json");
      EXPECT_EQ(header(request, "User-Agent"), kUserAgent);
    }
  }
}

TEST_F(uploadTest, OnePostWithExactlyTheseHeadersAndBody) {
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "https" : "http");
    std::string url = secure ? httpsURL("/status/200") : plainURL("/status/200");
    Result<int> result = post(url);
    ASSERT_TRUE(result) << result.error().text;
    std::vector<json> log = testing::readJsonLines(secure ? httpsLog() : plainLog());
    ASSERT_EQ(log.size(), 1u);
    const json& request = log[0];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/status/200");
    EXPECT_EQ(request["body"], kBody);
    EXPECT_EQ(headerNames(request),
              (std::vector<std::string>{"accept", "accept-encoding", "content-length",
                                        "content-type", "host", "user-agent"}));
    EXPECT_EQ(header(request, "Content-Type"), "application/json");
    EXPECT_EQ(header(request, "Accept"), "application/json");
    EXPECT_EQ(header(request, "User-Agent"), "RAMTormel-Linux/1.0 (+Pellu Software; opt-in)");
    EXPECT_EQ(header(request, "Accept-Encoding"), "gzip");
    EXPECT_EQ(header(request, "Content-Length"), std::to_string(kBody.size()));
    int port = secure ? httpsPort() : plainPort();
    EXPECT_EQ(header(request, "Host"), "127.0.0.1:" + std::to_string(port));
  }
}

TEST_F(uploadTest, MoreThanTenRedirectsFailAtTheEleventhTarget) {
  Result<int> result = post(httpsURL("/chain/11"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            "Post \"" + httpsURL("/chain/0") + "\": stopped after 10 redirects");
  EXPECT_EQ(testing::readJsonLines(httpsLog()).size(), 11u);

  result = post(httpsURL("/loop/0"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            "Post \"" + httpsURL("/loop/11") + "\": stopped after 10 redirects");
}

TEST(checkRedirect, EachTargetIsJudgedByTheEndpointAndTheHopBefore) {
  const std::string general = kRefused;
  const std::string downgrade = "redirect refused: from https to plain http";
  const std::string intoLoopback =
      "redirect refused: to a loopback host from an endpoint that is not on one";
  const urlParts remote{"https", "reports.example", 443};
  const urlParts local{"https", "127.0.0.1", 8443};
  const urlParts localPlain{"http", "localhost", 8080};
  const struct {
    const char* name;
    urlParts endpoint, from, target;
    std::string refusal;  // "" when followed
  } cases[] = {
      {"https_to_https_elsewhere", remote, remote, {"https", "other.example", 443}, ""},
      {"https_upper_case", remote, remote, {"HTTPS", "other.example", 443}, ""},
      {"https_to_http_remote", remote, remote, {"http", "other.example", 80}, downgrade},
      {"https_to_http_loopback", remote, remote, {"http", "127.0.0.1", 80}, downgrade},
      {"https_to_http_loopback_endpoint_local", local, local, {"http", "127.0.0.1", 80}, downgrade},
      {"https_to_http_upper_case", local, local, {"HTTP", "localhost", 80}, downgrade},
      {"remote_to_https_loopback", remote, remote, {"https", "127.0.0.1", 631}, intoLoopback},
      {"remote_to_localhost", remote, remote, {"https", "LocalHost", 631}, intoLoopback},
      {"remote_to_ipv6_loopback", remote, remote, {"https", "[::1]", 631}, intoLoopback},
      {"remote_to_other_loopback_address",
       remote,
       remote,
       {"https", "127.3.4.5", 631},
       intoLoopback},
      // The endpoint decides, not the hop that redirects.
      {"remote_endpoint_via_local_hop", remote, local, {"https", "127.0.0.1", 631}, intoLoopback},
      {"local_endpoint_via_remote_hop", local, remote, {"https", "127.0.0.1", 631}, ""},
      {"local_to_https_loopback", local, local, {"https", "localhost", 9000}, ""},
      {"local_to_https_remote", local, local, {"https", "reports.example", 443}, ""},
      {"plain_local_to_plain_local", localPlain, localPlain, {"http", "127.0.0.1", 9000}, ""},
      {"plain_local_to_plain_remote",
       localPlain,
       localPlain,
       {"http", "other.example", 80},
       general},
      {"plain_local_up_to_https", localPlain, localPlain, {"https", "reports.example", 443}, ""},
      {"plain_after_an_upgrade", localPlain, remote, {"http", "127.0.0.1", 9000}, downgrade},
      {"other_scheme", local, local, {"ftp", "127.0.0.1", 21}, general},
      {"no_host", remote, remote, {"file", "", 0}, general},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status allowed = checkRedirect(c.endpoint, c.from, c.target);
    EXPECT_EQ(allowed ? std::string() : allowed.error().text, c.refusal);
  }
}

TEST_F(uploadTest, RedirectTargetsAreCheckedBeforeAnythingIsSentThere) {
  // From plain http on a loopback host: plain http only to a loopback host.
  std::string allowed = plainURL("/status/200");
  Result<int> result = post(plainURL("/redirect/307?to=" + allowed));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result, 200);
  EXPECT_EQ(hops(testing::readJsonLines(plainLog())),
            (std::vector<std::string>{"POST /redirect/307?to=" + allowed, "POST /status/200"}));

  result = post(plainURL("/redirect/302?to=" + plainURL("/status/204", "localhost")));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result, 204);

  struct refusedCase {
    std::string from;
    std::string target;
    std::string why;
  };
  std::vector<refusedCase> refused = {
      {"https", plainURL("/status/200"), "redirect refused: from https to plain http"},
      {"https", plainURL("/status/200", "localhost"), "redirect refused: from https to plain http"},
      {"https", "ftp://127.0.0.1:" + std::to_string(plainPort()) + "/x", kRefused},
      {"https", "file:///etc/passwd", kRefused},
  };
  if (hostName_) {
    refused.push_back({"http", plainURL("/status/200", *hostName_), kRefused});
    refused.push_back({"https", plainURL("/status/200", *hostName_),
                       "redirect refused: from https to plain http"});
  }
  for (const auto& c : refused) {
    for (const char* code : {"302", "307"}) {
      SCOPED_TRACE(c.from + " to " + c.target + " via " + code);
      size_t before = testing::readJsonLines(plainLog()).size();
      const std::string path = std::string("/redirect/") + code + "?to=" + c.target;
      result = post(c.from == "https" ? httpsURL(path) : plainURL(path));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, "Post \"" + c.target + "\": " + c.why);
      // Only the redirecting request itself, when it was plain.
      EXPECT_EQ(testing::readJsonLines(plainLog()).size(), before + (c.from == "http" ? 1 : 0));
    }
  }
}

// A server's Location is quoted cut, however long it is: one answer must
// not make an error text, and with it a record and a log line, of 100 kB.
TEST_F(uploadTest, ALongLocationIsQuotedCutInTheError) {
  constexpr std::size_t kLocation = 100 * 1000;
  struct longCase {
    std::string endpoint;
    std::string target;
    std::string why;
  };
  const longCase cases[] = {
      {httpsURL("/long-redirect/307/100000?to=" + plainURL("/")), plainURL("/"),
       "redirect refused: from https to plain http"},
      {plainURL("/long-redirect/302/100000?to=ftp://127.0.0.1/"), "ftp://127.0.0.1/", kRefused},
  };
  for (const longCase& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Result<int> result = post(c.endpoint);
    ASSERT_FALSE(result);
    const std::string quoted =
        c.target + std::string(text::kQuotedTextLimit - c.target.size(), 'a');
    EXPECT_EQ(result.error().text, "Post \"" + quoted + "\xE2\x80\xA6\": " + c.why);
    EXPECT_LT(result.error().text.size(), kLocation / 100);
  }
}

// An endpoint off the loopback interface is never bounced onto it, even
// over https; here a name from /etc/hosts stands in for a remote host.
TEST_F(uploadTest, ARemoteEndpointIsNotRedirectedToALoopbackHost) {
  if (!hostName_) {
    GTEST_SKIP() << "no non-loopback name for 127.0.0.1 in /etc/hosts";
  }
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    SCOPED_TRACE(host);
    const std::string target = httpsURL("/status/200", host);
    Result<int> result = post(httpsURL("/redirect/307?to=" + target, *hostName_));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text,
              "Post \"" + target +
                  "\": redirect refused: to a loopback host from an endpoint that is not on one");
  }
  EXPECT_EQ(
      hops(testing::readJsonLines(httpsLog())),
      (std::vector<std::string>{"POST /redirect/307?to=" + httpsURL("/status/200", "127.0.0.1"),
                                "POST /redirect/307?to=" + httpsURL("/status/200", "localhost")}));
}

// Every connection here goes to 127.0.0.1 or ::1. The endpoint's name,
// report.test, is pinned to 127.0.0.1 inside the client (no look-up is
// made), yet by its name it is a host like any other, so for the redirect
// rule the endpoint is off this machine. Pinning, rather than a name from
// /etc/hosts, makes the case run everywhere. The trap listens on 127.0.0.1
// and ::1, where 0.0.0.0, [::], 0, 127.1 and foo.localhost lead; that it
// stays untouched shows that nothing was connected, not merely that
// nothing was sent. elsewhere.test is pinned to 127.0.0.1 too: no rule on
// names can tell that it leads here, only the address its hop connects to.
TEST_F(uploadTest, ARedirectIsJudgedByTheAddressItsHopConnectsTo) {
  trapListener trap;
  ASSERT_NE(trap.port(), 0);
  auto client = pinnedClient(trap.port());
  ASSERT_TRUE(client);
  const std::string trapPort = std::to_string(trap.port());
  const std::string refusal =
      "redirect refused: to a loopback host from an endpoint that is not on one";
  auto attempt = [&](const std::string& url) {
    cancellation cancel(cancellation::clock::now() + kAttemptLimit);
    return client->post(url, kBody, cancel);
  };
  // An attempt that is to reach the trap, which never answers: cancelled
  // once it has connected there. With it, how many connections the trap saw.
  auto trapped = [&](const std::string& url) {
    cancellation cancel(cancellation::clock::now() + kAttemptLimit);
    std::size_t seen = 0;
    std::thread firer([&] {
      auto until = std::chrono::steady_clock::now() + kAttemptLimit;
      while (seen == 0 && std::chrono::steady_clock::now() < until) {
        seen += trap.reached();
        std::this_thread::sleep_for(10ms);
      }
      cancel.fire();
    });
    Result<int> result = client->post(url, kBody, cancel);
    firer.join();
    seen += trap.reached();
    return std::pair{std::move(result), seen};
  };

  // The first hop is the user's own choice and goes where its name leads:
  // the pinned name reaches the trap.
  auto [direct, directSeen] =
      trapped("https://" + std::string(kPinnedOtherName) + ":" + trapPort + "/");
  ASSERT_FALSE(direct);
  EXPECT_THAT(direct.error().text, HasSubstr(kCanceled));
  EXPECT_EQ(directSeen, 1u);

  const std::vector<std::string> targets = {
      "https://0.0.0.0:" + trapPort + "/r",
      "https://[::]:" + trapPort + "/r",
      "https://0:" + trapPort + "/r",
      "https://foo.localhost:" + trapPort + "/r",
      "https://127.1:" + trapPort + "/r",
      "https://[::ffff:127.0.0.1]:" + trapPort + "/r",
      "https://" + std::string(kPinnedOtherName) + ":" + trapPort + "/r",
  };
  std::size_t posted = 0;
  for (const std::string& target : targets) {
    for (const char* code : {"302", "307"}) {
      SCOPED_TRACE(target + " via " + code);
      const std::string path = std::string("/redirect/") + code + "?to=" + target;
      Result<int> result = attempt(httpsURL(path, kPinnedEndpointName));
      ASSERT_FALSE(result);
      EXPECT_THAT(result.error().text, StartsWith("Post \"https://"));
      EXPECT_THAT(result.error().text, ::testing::EndsWith("\": " + refusal));
      EXPECT_EQ(trap.reached(), 0u);
      std::vector<json> log = testing::readJsonLines(httpsLog());
      ASSERT_EQ(log.size(), ++posted);
      EXPECT_EQ(log.back()["path"], path);
    }
  }

  // From an endpoint on this machine by name, the same hop is followed.
  auto [local, localSeen] = trapped(httpsURL(
      "/redirect/307?to=https://" + std::string(kPinnedOtherName) + ":" + trapPort + "/r"));
  ASSERT_FALSE(local);
  EXPECT_THAT(local.error().text, HasSubstr(kCanceled));
  EXPECT_EQ(localSeen, 1u);
}

TEST_F(uploadTest, TheDeadlineEndsAnAttemptWithoutAnAnswer) {
  const std::string silent = httpsURL("/silent");  // the sink is up before the clock starts
  auto start = std::chrono::steady_clock::now();
  Result<int> result = post(silent, 1s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Post \"" + silent + "\": " + kDeadline);
  EXPECT_GE(took, 1s);
  // Not the fixed limit of every attempt, which would end it otherwise.
  EXPECT_LT(took, kAttemptLimit);
}

TEST_F(uploadTest, TheDeadlineCoversEveryHop) {
  std::string silent = httpsURL("/silent");
  // The attempt's own limit: room for both hops' handshakes on a busy or
  // emulated machine; the second hop then waits on the silent path until
  // the deadline.
  Result<int> result = post(httpsURL("/redirect/307?to=/silent"), kAttemptLimit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Post \"" + silent + "\": " + kDeadline);
}

TEST_F(uploadTest, AnExpiredDeadlineSendsNothing) {
  Result<int> result = post(httpsURL("/status/200"), 0ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Post \"" + httpsURL("/status/200") + "\": " + kDeadline);
  EXPECT_TRUE(testing::readJsonLines(httpsLog()).empty());
}

TEST_F(uploadTest, OnceTheStatusHasArrivedItDecides) {
  // The body never completes; the deadline then cuts it short. It leaves
  // room for the handshake and the status on a busy machine.
  Result<int> result = post(httpsURL("/status-then-hang"), kAttemptLimit);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result, 200);

  // Likewise a cancellation that comes while the body is still awaited. Its
  // deadline lies past the latest firing, so only the firing can end it.
  const auto deadline = 3 * kAttemptLimit;
  cancellation cancel(cancellation::clock::now() + deadline);
  std::thread firer([&] {
    // The sink has sent this request's status and part of its body (the
    // second answer it notes), and this process has read everything that
    // arrived on its connection.
    const std::string answered = httpsLog() + ".answered";
    auto sent = [&] {
      if (!testing::fileExists(answered)) {
        return false;
      }
      const std::string notes = testing::readFile(answered);
      return std::count(notes.begin(), notes.end(), '\n') >= 2;
    };
    auto until = std::chrono::steady_clock::now() + kAttemptLimit;
    while (!(sent() && unreadBytesFrom(httpsPort()) == std::optional<std::size_t>(0)) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    cancel.fire();
  });
  auto start = std::chrono::steady_clock::now();
  result = postReport(httpsURL("/status-then-hang"), kBody, cancel);
  auto took = std::chrono::steady_clock::now() - start;
  firer.join();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result, 200);
  // Ended by the cancellation, not by the deadline.
  EXPECT_LT(took, deadline);
}

TEST_F(uploadTest, OnlyTheFirstKilobyteOfAnAnswerIsRead) {
  // An answer that never ends: reading it all would last until the deadline.
  for (const std::string path : {"/endless", "/redirect/302?to=/endless"}) {
    SCOPED_TRACE(path);
    const std::string url = httpsURL(path);  // the sink is up before the clock starts
    auto start = std::chrono::steady_clock::now();
    Result<int> result = post(url, kAttemptLimit);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAttemptLimit);
  }
  // An answer that ends, but after more than both sockets hold: the sink
  // can write it all only to a client that reads it all.
  Result<int> result = post(httpsURL("/big"), kAttemptLimit);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result, 200);
  const std::string noted = httpsLog() + ".big";
  // The note is whole once its line has ended.
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::fileExists(noted) && testing::readFile(noted).ends_with('\n'); },
      kAttemptLimit));
  EXPECT_EQ(testing::readFile(noted), "cut\n");
}

TEST_F(uploadTest, FiringEndsAWaitingAttemptAtOnce) {
  for (const std::string path : {"/silent", "/redirect/307?to=/silent"}) {
    SCOPED_TRACE(path);
    size_t before = testing::readJsonLines(httpsLog()).size();
    size_t hopsBeforeWait = path == "/silent" ? 1 : 2;
    cancellation cancel(cancellation::clock::now() + kAttemptLimit);
    std::thread firer([&] {
      auto until = std::chrono::steady_clock::now() + kAttemptLimit;
      while (testing::readJsonLines(httpsLog()).size() < before + hopsBeforeWait &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      cancel.fire();
      cancel.fire();  // a second firing changes nothing
    });
    Result<int> result = postReport(httpsURL(path), kBody, cancel);
    firer.join();
    ASSERT_FALSE(result);
    // The deadline, the only other end of a silent hop, has a text of its own.
    EXPECT_EQ(result.error().text, "Post \"" + httpsURL("/silent") + "\": " + kCanceled);
    cancel.fire();  // after the end: harmless
  }
}

TEST_F(uploadTest, FiringBeforeTheStartSendsNothing) {
  cancellation cancel(cancellation::clock::now() + 8s);
  cancel.fire();
  Result<int> result = postReport(httpsURL("/status/200"), kBody, cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Post \"" + httpsURL("/status/200") + "\": " + kCanceled);
  EXPECT_TRUE(testing::readJsonLines(httpsLog()).empty());
}

TEST_F(uploadTest, AMissingLibraryIsTheAttemptsFailure) {
  cancellation cancel(cancellation::clock::now() + 8s);
  std::string url = httpsURL("/status/200");
  Result<int> result = postReportThrough(url, kBody, cancel, curl::open("libcurl-absent.so.4"));
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().text,
      "Post \"" + url +
          "\": libcurl-absent.so.4: cannot open shared object file: No such file or directory");
  EXPECT_TRUE(testing::readJsonLines(httpsLog()).empty());
}

TEST_F(uploadTest, TransportFailuresNameTheURLAndTheCause) {
  struct failureCase {
    std::string url;
    std::string causeContains;
  };
  const std::vector<failureCase> cases = {
      {"http://127.0.0.1:1/report", "Failed to connect to 127.0.0.1 port 1"},
      {"ftp://127.0.0.1:1/report", "ftp"},
      {"gopher://127.0.0.1:1/report", "gopher"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.url);
    Result<int> result = post(row.url);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text, StartsWith("Post \"" + row.url + "\": "));
    EXPECT_THAT(result.error().text, HasSubstr(row.causeContains));
  }
}

TEST_F(uploadTest, AnEndpointThatIsNoURLFailsAsAParseError) {
  for (const std::string url : {"not a url", "https://", "://x", ""}) {
    SCOPED_TRACE(url);
    Result<int> result = post(url);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text, StartsWith("parse \"" + url + "\": "));
  }
}

TEST_F(uploadTest, CertificatesAreVerifiedAgainstTheConfiguredRoots) {
  std::string url = httpsURL("/status/200");
  {
    // Without the test CA the system roots do not know the sink.
    scopedEnv noFile("SSL_CERT_FILE", std::nullopt);
    Result<int> result = post(url);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text, StartsWith("Post \"" + url + "\": "));
    EXPECT_THAT(result.error().text, HasSubstr("certificate"));
  }
  {
    // SSL_CERT_DIR: a hashed directory holding the CA.
    std::string dir = dir_ / "roots";
    tormel::testing::writeFile(dir + "/test-ca.pem", tormel::testing::readFile(certs_.caFile));
    tormel::testing::processOptions rehash;
    rehash.args = {testing::findProgram("openssl"), "rehash", dir};
    rehash.env = tormel::testing::minimalEnv(dir_.path());
    ASSERT_EQ(tormel::testing::runProcess(rehash).exitStatus, 0);
    scopedEnv noFile("SSL_CERT_FILE", std::nullopt);
    scopedEnv roots("SSL_CERT_DIR", dir);
    Result<int> result = post(url);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, 200);
  }
  EXPECT_EQ(testing::readJsonLines(httpsLog()).size(), 1u);
}

TEST_F(uploadTest, AnHttpsUploadGoesThroughTheConnectProxy) {
  if (!hostName_) {
    GTEST_SKIP() << "no non-loopback name for 127.0.0.1 in /etc/hosts";
  }
  std::string url = httpsURL("/status/200", *hostName_);
  std::string tunnel = *hostName_ + ":" + std::to_string(httpsPort());
  struct proxyCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
  };
  std::string closed = "http://127.0.0.1:1";
  const std::vector<proxyCase> cases = {
      {"upper case", {{"HTTPS_PROXY", proxyURL()}}},
      {"lower case", {{"https_proxy", proxyURL()}}},
      {"upper case wins", {{"HTTPS_PROXY", proxyURL()}, {"https_proxy", closed}}},
      {"without scheme", {{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxyPort())}}},
      {"exception for another host", {{"HTTPS_PROXY", proxyURL()}, {"NO_PROXY", "example.com"}}},
  };
  size_t seen = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<scopedEnv>> env;
    for (const auto& [name, value] : row.env) {
      env.push_back(std::make_unique<scopedEnv>(name, value));
    }
    Result<int> result = post(url);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, 200);
    std::vector<json> log = testing::readJsonLines(proxyLog());
    ASSERT_EQ(log.size(), seen + 1);
    EXPECT_EQ(log.back()["method"], "CONNECT");
    EXPECT_EQ(log.back()["target"], tunnel);
    seen = log.size();
  }
  EXPECT_EQ(testing::readJsonLines(httpsLog()).size(), cases.size());
}

TEST_F(uploadTest, APlainUploadUsesHttpProxyOnly) {
  if (!hostName_) {
    GTEST_SKIP() << "no non-loopback name for 127.0.0.1 in /etc/hosts";
  }
  std::string url = plainURL("/status/200", *hostName_);
  {
    // HTTPS_PROXY and ALL_PROXY do not apply to a plain endpoint.
    scopedEnv https("HTTPS_PROXY", proxyURL(true));
    scopedEnv all("ALL_PROXY", proxyURL(true));
    scopedEnv allLower("all_proxy", proxyURL(true));
    Result<int> result = post(url);
    ASSERT_TRUE(result) << result.error().text;
  }
  EXPECT_TRUE(testing::readJsonLines(proxyLog()).empty());
  {
    scopedEnv http("HTTP_PROXY", proxyURL());
    Result<int> result = post(url);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, 200);
  }
  std::vector<json> log = testing::readJsonLines(proxyLog());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["target"], url);
  EXPECT_EQ(testing::readJsonLines(plainLog()).size(), 2u);
}

TEST_F(uploadTest, LoopbackAndExceptedHostsBypassTheProxy) {
  // A proxy that would refuse: passing through it would fail the upload.
  setEnv("HTTPS_PROXY", proxyURL(true));
  setEnv("HTTP_PROXY", proxyURL(true));
  std::vector<std::pair<std::string, std::string>> cases = {
      {httpsURL("/status/200"), ""},
      {httpsURL("/status/200", "localhost"), ""},
      {plainURL("/status/200"), ""},
  };
  if (hostName_) {
    cases.push_back({httpsURL("/status/200", *hostName_), *hostName_});
    cases.push_back({httpsURL("/status/200", *hostName_), "example.com, " + *hostName_});
    cases.push_back({httpsURL("/status/200", *hostName_), "*"});
    cases.push_back(
        {httpsURL("/status/200", *hostName_), *hostName_ + ":" + std::to_string(httpsPort())});
  }
  for (const auto& [url, exceptions] : cases) {
    SCOPED_TRACE(url + " NO_PROXY=" + exceptions);
    scopedEnv noProxy("no_proxy", exceptions);
    Result<int> result = post(url);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, 200);
  }
  EXPECT_TRUE(testing::readJsonLines(proxyLog()).empty());
}

TEST_F(uploadTest, AProxyThatRefusesFailsTheAttempt) {
  if (!hostName_) {
    GTEST_SKIP() << "no non-loopback name for 127.0.0.1 in /etc/hosts";
  }
  setEnv("HTTPS_PROXY", proxyURL(true));
  std::string url = httpsURL("/status/200", *hostName_);
  Result<int> result = post(url);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text, StartsWith("Post \"" + url + "\": "));
  EXPECT_THAT(result.error().text, HasSubstr("403"));
  EXPECT_TRUE(testing::readJsonLines(httpsLog()).empty());
}

TEST_F(uploadTest, TheProxyIsChosenAgainForEachRedirect) {
  if (!hostName_) {
    GTEST_SKIP() << "no non-loopback name for 127.0.0.1 in /etc/hosts";
  }
  setEnv("HTTPS_PROXY", proxyURL());
  std::string target = httpsURL("/status/200", *hostName_);
  Result<int> result = post(httpsURL("/redirect/307?to=" + target));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result, 200);
  std::vector<json> log = testing::readJsonLines(proxyLog());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["target"], *hostName_ + ":" + std::to_string(httpsPort()));
  EXPECT_EQ(hops(testing::readJsonLines(httpsLog())),
            (std::vector<std::string>{"POST /redirect/307?to=" + target, "POST /status/200"}));
}

TEST_F(uploadTest, LaterAttemptsResumeTheSessionOfTheirOwnHostOnly) {
  auto client = freshClient();
  ASSERT_TRUE(client);
  struct step {
    std::string host;
    bool resumed;
  };
  // One sink under several names: it would accept a session of any of
  // them, so a session offered to the wrong name would show as resumed.
  std::vector<step> steps = {
      {"127.0.0.1", false},
      {"127.0.0.1", true},
      {"127.0.0.1", true},
      {"localhost", false},
      {"localhost", true},
      // Back to the first endpoint: its session was kept meanwhile.
      {"127.0.0.1", true},
  };
  if (hostName_) {
    steps.push_back({*hostName_, false});
    steps.push_back({*hostName_, true});
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1) + " to " + steps[i].host);
    cancellation cancel(cancellation::clock::now() + 8s);
    Result<int> result = client->post(httpsURL("/status/200", steps[i].host), kBody, cancel);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, 200);
    std::vector<json> log = testing::readJsonLines(httpsLog());
    ASSERT_EQ(log.size(), i + 1);
    EXPECT_EQ(log.back()["session_reused"], steps[i].resumed);
  }
}

TEST_F(uploadTest, ASessionNeverStandsInForRootsThatNoLongerTrustTheServer) {
  auto client = freshClient();
  ASSERT_TRUE(client);
  std::string url = httpsURL("/status/200");
  struct step {
    bool testRoots;  // SSL_CERT_FILE names the test CA; else it is unset
    bool resumed;    // for a trusted step
  };
  // Back on the test roots, the client has read other roots in between: the
  // sessions made before are gone, and a new one is made and kept.
  const std::vector<step> steps = {
      {true, false}, {true, true}, {false, false}, {true, false}, {true, true}};
  std::size_t recorded = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1));
    std::optional<scopedEnv> roots;
    if (!steps[i].testRoots) {
      roots.emplace("SSL_CERT_FILE", std::nullopt);
    }
    cancellation cancel(cancellation::clock::now() + 8s);
    Result<int> result = client->post(url, kBody, cancel);
    ASSERT_NO_FATAL_FAILURE(expectAttempt(result, steps[i].testRoots, steps[i].resumed, recorded));
  }
}

TEST_F(uploadTest, ReplacedRootsAreReadAgainAndTheirSessionsForgotten) {
  tormel::testing::tempDir otherDir;
  auto other = testing::makeCertificates(otherDir.path(), {});
  ASSERT_TRUE(other);
  const std::string trusting = tormel::testing::readFile(certs_.caFile);
  const std::string distrusting = tormel::testing::readFile(other->caFile);
  const std::string roots = dir_ / "roots.pem";
  tormel::testing::writeFile(roots, trusting);
  setEnv("SSL_CERT_FILE", roots);
  auto client = freshClient();
  ASSERT_TRUE(client);
  const std::string url = httpsURL("/status/200");

  enum class change { none, renamedOver, rewrittenInPlace };
  struct step {
    change how;
    bool trusted;  // the file holds the sink's CA
    bool resumed;  // for a trusted step
  };
  const std::vector<step> steps = {
      {change::none, true, false},
      {change::none, true, true},  // an unchanged file keeps its sessions
      {change::renamedOver, false, false},
      {change::renamedOver, true, false},
      {change::none, true, true},
      {change::rewrittenInPlace, false, false},
      {change::rewrittenInPlace, true, false},
  };
  std::size_t recorded = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1));
    const std::string& content = steps[i].trusted ? trusting : distrusting;
    if (steps[i].how == change::renamedOver) {
      tormel::testing::writeFile(roots + ".new", content);
      ASSERT_EQ(std::rename((roots + ".new").c_str(), roots.c_str()), 0);
    } else if (steps[i].how == change::rewrittenInPlace) {
      std::ofstream(roots, std::ios::trunc) << content;
    }
    cancellation cancel(cancellation::clock::now() + 8s);
    Result<int> result = client->post(url, kBody, cancel);
    ASSERT_NO_FATAL_FAILURE(expectAttempt(result, steps[i].trusted, steps[i].resumed, recorded));
  }
}

// Roots that do not know the sink: SSL_CERT_FILE and SSL_CERT_DIR both
// name another CA, so that nothing of the machine's own roots plays a part.
class extraRootsTest : public uploadTest {
 protected:
  void SetUp() override {
    uploadTest::SetUp();
    auto other = testing::makeCertificates(otherDir_.path(), {});
    ASSERT_TRUE(other);
    otherCA_ = tormel::testing::readFile(other->caFile);
    sinkCA_ = tormel::testing::readFile(certs_.caFile);
    tormel::testing::writeFile(otherDir_ / "roots/other-ca.pem", otherCA_);
    tormel::testing::processOptions rehash;
    rehash.args = {testing::findProgram("openssl"), "rehash", otherDir_ / "roots"};
    rehash.env = tormel::testing::minimalEnv(otherDir_.path());
    ASSERT_EQ(tormel::testing::runProcess(rehash).exitStatus, 0);
    setEnv("SSL_CERT_FILE", other->caFile);
    setEnv("SSL_CERT_DIR", otherDir_ / "roots");
  }

  Result<int> postThrough(uploadClient& client, const std::string& url, const extraRoots& extra) {
    cancellation cancel(cancellation::clock::now() + 8s);
    return client.post(url, kBody, cancel, extra);
  }

  tormel::testing::tempDir otherDir_;
  std::string otherCA_;
  std::string sinkCA_;
};

TEST_F(extraRootsTest, ExtraCertificatesAreTrustedBesideTheRoots) {
  const std::string url = httpsURL("/status/200");
  struct row {
    const char* name;
    bool rootsKnowTheSink;  // SSL_CERT_FILE names the sink's CA
    bool withDirectory;     // SSL_CERT_DIR stays set
    std::string extra;
    bool trusted;
  };
  const std::vector<row> rows = {
      {"neither", false, true, "", false},
      {"the extra one", false, true, sinkCA_, true},
      {"the extra one, without a directory", false, false, sinkCA_, true},
      {"among others", false, true, otherCA_ + sinkCA_, true},
      {"other extra ones", false, true, otherCA_, false},
      // The extra ones add to the roots, never take their place.
      {"the roots", true, true, otherCA_, true},
      {"the roots, without a directory", true, false, otherCA_, true},
  };
  std::size_t recorded = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<scopedEnv> roots;
    if (r.rootsKnowTheSink) {
      roots.emplace("SSL_CERT_FILE", certs_.caFile);
    }
    std::optional<scopedEnv> noDirectory;
    if (!r.withDirectory) {
      noDirectory.emplace("SSL_CERT_DIR", std::nullopt);
    }
    auto client = freshClient();
    ASSERT_TRUE(client);
    Result<int> result = postThrough(*client, url, std::string_view(r.extra));
    if (!result) {
      EXPECT_THAT(result.error().text, StartsWith("Post \"" + url + "\": "));
    }
    ASSERT_NO_FATAL_FAILURE(expectAttempt(result, r.trusted, std::nullopt, recorded));
  }
}

TEST_F(extraRootsTest, OtherExtraCertificatesForgetTheSessionsOfTheOldOnes) {
  auto client = freshClient();
  ASSERT_TRUE(client);
  const std::string url = httpsURL("/status/200");
  struct step {
    std::string extra;
    bool trusted;
    bool resumed;  // for a trusted step
  };
  const std::vector<step> steps = {
      {sinkCA_, true, false},   {sinkCA_, true, true},  // the same ones keep their sessions
      {otherCA_, false, false}, {sinkCA_, true, false}, {sinkCA_, true, true},
      {"", false, false},       {sinkCA_, true, false}, {sinkCA_ + otherCA_, true, false},
  };
  std::size_t recorded = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1));
    Result<int> result = postThrough(*client, url, std::string_view(steps[i].extra));
    ASSERT_NO_FATAL_FAILURE(expectAttempt(result, steps[i].trusted, steps[i].resumed, recorded));
  }
}

// The file the extra ones join is read again when it changes, as it is
// without them.
TEST_F(extraRootsTest, ReplacedRootsAreJoinedAgain) {
  const std::string roots = dir_ / "roots.pem";
  setEnv("SSL_CERT_FILE", roots);
  setEnv("SSL_CERT_DIR", std::nullopt);
  auto client = freshClient();
  ASSERT_TRUE(client);
  const std::string url = httpsURL("/status/200");
  const extraRoots extra = std::string_view(otherCA_);
  for (const bool trusting : {true, false, true}) {
    SCOPED_TRACE(trusting ? "roots with the sink's CA" : "roots without it");
    tormel::testing::writeFile(roots + ".new", trusting ? sinkCA_ : otherCA_);
    ASSERT_EQ(std::rename((roots + ".new").c_str(), roots.c_str()), 0);
    Result<int> result = postThrough(*client, url, extra);
    EXPECT_EQ(result.ok(), trusting) << (result ? "" : result.error().text);
  }
}

TEST_F(extraRootsTest, UnusableExtraCertificatesFailTheAttemptBeforeItSends) {
  const std::string url = httpsURL("/status/200");
  const std::string reason = "/home/u/.config/ram-tormel/trust.pem: no certificate in it";
  const extraRoots broken = makeError(reason);
  auto client = freshClient();
  ASSERT_TRUE(client);
  Result<int> through = postThrough(*client, url, broken);
  cancellation cancel(cancellation::clock::now() + 8s);
  Result<int> shared = postReport(url, kBody, cancel, broken);
  for (const Result<int>* result : {&through, &shared}) {
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().text, "Post \"" + url + "\": " + reason);
  }

  // Roots that cannot be read leave nothing to add them to; the next
  // attempt tries again.
  const std::string missing = dir_ / "missing.pem";
  setEnv("SSL_CERT_FILE", missing);
  Result<int> unread = postThrough(*client, url, std::string_view(sinkCA_));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text, "Post \"" + url +
                                     "\": cannot add the trusted certificates to the roots: open " +
                                     missing + ": No such file or directory");
  EXPECT_TRUE(testing::readJsonLines(httpsLog()).empty());
  tormel::testing::writeFile(missing, otherCA_);
  Result<int> found = postThrough(*client, url, std::string_view(sinkCA_));
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(testing::readJsonLines(httpsLog()).size(), 1u);
}

TEST_F(uploadTest, NoConnectionStaysOpenAfterAnAttempt) {
  auto client = freshClient();
  ASSERT_TRUE(client);
  for (const std::string path : {"/status/200", "/redirect/302?to=/status/204", "/status/200"}) {
    SCOPED_TRACE(path);
    cancellation cancel(cancellation::clock::now() + 8s);
    Result<int> result = client->post(httpsURL(path), kBody, cancel);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(connectionsTo(httpsPort()), 0u);
  }
}

// Attempts through one client from two threads at once; the
// thread-sanitizer run selects these by name.
class uploadConcurrency : public uploadTest {};

TEST_F(uploadConcurrency, AnAttemptThatFindsTheClientBusyDoesNotWaitForIt) {
  auto client = freshClient();
  ASSERT_TRUE(client);
  // Both URLs before the thread starts: the sink is started on first use.
  const std::string silent = httpsURL("/silent");
  const std::string answering = httpsURL("/status/200");
  // Outlasts the wait for the first attempt and the whole second one, each
  // bounded by the attempt limit: only the firing below may end it.
  cancellation held(cancellation::clock::now() + 3 * kAttemptLimit);
  std::optional<Result<int>> first;
  std::atomic<bool> firstEnded{false};
  std::thread waiting([&] {
    first.emplace(client->post(silent, kBody, held));
    firstEnded = true;
  });
  // The first attempt waits: the sink has its request, and the session
  // ticket that the sink sent after the handshake has been read here, so
  // the first attempt's session is kept for the second to resume.
  auto until = std::chrono::steady_clock::now() + kAttemptLimit;
  while (!(!testing::readJsonLines(httpsLog()).empty() &&
           unreadBytesFrom(httpsPort()) == std::optional<std::size_t>(0)) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  cancellation cancel(cancellation::clock::now() + 8s);
  Result<int> second = client->post(answering, kBody, cancel);
  bool firstEndedMeanwhile = firstEnded;
  held.fire();
  waiting.join();
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, 200);
  EXPECT_FALSE(firstEndedMeanwhile);
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().text, "Post \"" + silent + "\": " + kCanceled);
  // Both shared the sessions: the second resumed the first one's.
  std::vector<json> log = testing::readJsonLines(httpsLog());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["session_reused"], true);
}

// The roots change while one attempt holds the client: the attempt that
// runs beside it reads the new ones, and so does the next one that gets the
// client's own transfer, though the change was seen before it began.
TEST_F(uploadConcurrency, RootsReplacedDuringABusyAttemptAreReadByEveryLaterOne) {
  tormel::testing::tempDir otherDir;
  auto other = testing::makeCertificates(otherDir.path(), {});
  ASSERT_TRUE(other);
  const std::string roots = dir_ / "roots.pem";
  tormel::testing::writeFile(roots, tormel::testing::readFile(certs_.caFile));
  setEnv("SSL_CERT_FILE", roots);
  auto client = freshClient();
  ASSERT_TRUE(client);
  const std::string silent = httpsURL("/silent");
  const std::string answering = httpsURL("/status/200");
  auto attempt = [&] {
    cancellation cancel(cancellation::clock::now() + 8s);
    return client->post(answering, kBody, cancel);
  };
  Result<int> warm = attempt();
  ASSERT_TRUE(warm) << warm.error().text;

  // Outlasts the wait for the first attempt and the whole attempt beside
  // it, each bounded by the attempt limit: only the firing below may end it.
  cancellation held(cancellation::clock::now() + 3 * kAttemptLimit);
  std::optional<Result<int>> first;
  std::thread waiting([&] { first.emplace(client->post(silent, kBody, held)); });
  auto until = std::chrono::steady_clock::now() + kAttemptLimit;
  while (testing::readJsonLines(httpsLog()).size() < 2 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  tormel::testing::writeFile(roots + ".new", tormel::testing::readFile(other->caFile));
  ASSERT_EQ(std::rename((roots + ".new").c_str(), roots.c_str()), 0);
  Result<int> beside = attempt();
  held.fire();
  waiting.join();
  Result<int> after = attempt();

  for (const Result<int>* result : {&beside, &after}) {
    ASSERT_FALSE(*result);
    EXPECT_THAT(result->error().text, HasSubstr("certificate"));
  }
  EXPECT_EQ(testing::readJsonLines(httpsLog()).size(), 2u);
}

}  // namespace
}  // namespace tormel::upload
