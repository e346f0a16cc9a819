#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loopback_client.h"
#include "server/server.h"
#include "server/tls_context.h"
#include "test_servers.h"
#include "testsupport.h"

namespace tormel::collector {
namespace {

using namespace std::chrono_literals;

const std::string kReportRequest =
    "POST /api/ram/report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 2\r\n\r\n{}";

struct clientSettings {
  std::string caFile;
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_3_VERSION;
  // As curl offers them.
  std::vector<std::string> protocols = {"h2", "http/1.1"};
  SSL_SESSION* session = nullptr;  // to resume; not taken over
};

// A blocking TLS client over loopback, the test's side of the wire: it
// shows what the server chose (version, protocol, certificate, resumption).
class tlsClient {
 public:
  tlsClient(std::uint16_t port, const clientSettings& settings) {
    context_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* ctx = context_.get();
    // The client would speak what the server must refuse.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, settings.minVersion);
    SSL_CTX_set_max_proto_version(ctx, settings.maxVersion);
    SSL_CTX_load_verify_locations(ctx, settings.caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    std::string wire;
    for (const auto& protocol : settings.protocols) {
      wire.push_back(static_cast<char>(protocol.size()));
      wire += protocol;
    }
    if (!wire.empty()) {
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()));
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return;
    }
    ssl_.reset(SSL_new(ctx));
    SSL_set_fd(ssl_.get(), fd_);
    SSL_set_tlsext_host_name(ssl_.get(), "localhost");
    SSL_set1_host(ssl_.get(), "localhost");
    if (settings.session != nullptr) {
      SSL_set_session(ssl_.get(), settings.session);
    }
    ERR_clear_error();
    if (SSL_connect(ssl_.get()) == 1) {
      connected_ = true;
    } else {
      unsigned long code = ERR_peek_last_error();
      failure_ = ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "no reason";
      ERR_clear_error();
    }
  }
  ~tlsClient() {
    // Ended the way a client that means to resume ends it: OpenSSL forgets
    // the session of a connection dropped without its close_notify.
    if (connected_) {
      SSL_shutdown(ssl_.get());
    }
    ssl_.reset();
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  tlsClient(const tlsClient&) = delete;
  tlsClient& operator=(const tlsClient&) = delete;

  bool connected() const { return connected_; }

  // Sends bytes and goes at once with a reset, leaving the server to write
  // to a connection that is no more.
  void sendAndReset(const std::string& bytes) {
    SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
    linger reset{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
    fd_ = -1;
    connected_ = false;
  }
  const std::string& failure() const { return failure_; }
  SSL* ssl() const { return ssl_.get(); }

  std::string protocol() const {
    const unsigned char* chosen = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl_.get(), &chosen, &length);
    return std::string(reinterpret_cast<const char*>(chosen), length);
  }

  // The status of the answer to one request; 0 when none came.
  int request(const std::string& bytes) {
    if (SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) <= 0) {
      return 0;
    }
    std::string got;
    char chunk[4096];
    for (;;) {
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto lengthAt = got.find("Content-Length: ");
        std::size_t length = lengthAt < end ? std::stoul(got.substr(lengthAt + 16)) : 0;
        if (got.size() >= end + 4 + length) {
          return std::atoi(got.c_str() + 9);
        }
      }
      int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
      if (n <= 0) {
        return 0;
      }
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends bytes in one write (one record, when under 16 KiB) and counts
  // the answers without a body that come back, up to wanted; fewer when
  // the server closes first.
  std::size_t bodilessAnswers(const std::string& bytes, std::size_t wanted) {
    if (SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) <= 0) {
      return 0;
    }
    std::string got;
    char chunk[4096];
    for (;;) {
      std::size_t ends = 0;
      for (auto at = got.find("\r\n\r\n"); at != std::string::npos;
           at = got.find("\r\n\r\n", at + 4)) {
        ++ends;
      }
      if (ends >= wanted) {
        return ends;
      }
      int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
      if (n <= 0) {
        return ends;
      }
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The session to resume with; in TLS 1.3 its ticket comes after the
  // handshake, so call it once an answer has been read.
  std::shared_ptr<SSL_SESSION> session() const {
    return std::shared_ptr<SSL_SESSION>(SSL_get1_session(ssl_.get()), SSL_SESSION_free);
  }

  // Whether the server showed this certificate (PEM file).
  bool presented(const std::string& certificateFile) const {
    std::FILE* file = std::fopen(certificateFile.c_str(), "r");
    if (file == nullptr) {
      return false;
    }
    X509* expected = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    X509* shown = SSL_get1_peer_certificate(ssl_.get());
    bool same = expected != nullptr && shown != nullptr && X509_cmp(expected, shown) == 0;
    X509_free(expected);
    X509_free(shown);
    return same;
  }

 private:
  struct contextFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  struct sslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  std::unique_ptr<SSL_CTX, contextFree> context_;
  std::unique_ptr<SSL, sslFree> ssl_;
  int fd_ = -1;
  bool connected_ = false;
  std::string failure_;
};

class CollectorTls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "first");
    std::filesystem::create_directories(dir_ / "second");
    auto first = testing::makeCertificates(dir_ / "first", {});
    auto second = testing::makeCertificates(dir_ / "second", {});
    ASSERT_TRUE(first && second);
    first_ = *first;
    second_ = *second;
    // The server reads its pair from here; a reload test writes the
    // second pair over it.
    certFile_ = dir_ / "server.crt";
    keyFile_ = dir_ / "server.key";
    testing::writeFile(certFile_, testing::readFile(first_.certFile));
    testing::writeFile(keyFile_, testing::readFile(first_.keyFile), 0600);
  }

  void start(serverOptions options = {}) {
    options.threads = 2;
    options.tls = tlsFiles{certFile_, keyFile_};
    // GET /large is answered with far more than the socket's buffers hold.
    auto started = reportServer::start(std::move(options), [](requestInfo info, completion done) {
      answer made;
      if (info.target == "/large") {
        made.status = 200;
        made.body.assign(8 << 20, 'x');
      }
      done(std::move(made));
    });
    ASSERT_TRUE(started.ok()) << started.error().text;
    server_ = std::move(started).value();
  }

  clientSettings trustingBoth() {
    // One file with both CAs, so a client can see either certificate.
    std::string both = dir_ / "both.pem";
    testing::writeFile(both, testing::readFile(first_.caFile) + testing::readFile(second_.caFile));
    clientSettings settings;
    settings.caFile = both;
    return settings;
  }

  testing::tempDir dir_;
  testing::certificates first_, second_;
  std::string certFile_, keyFile_;
  std::unique_ptr<reportServer> server_;
};

TEST_F(CollectorTls, SpeaksTls12And13WithHttp11AndRefusesOlder) {
  start();
  struct versionCase {
    std::string name;
    int version;
    bool accepted;
  };
  for (const auto& c : std::vector<versionCase>{{"TLS 1.3", TLS1_3_VERSION, true},
                                                {"TLS 1.2", TLS1_2_VERSION, true},
                                                {"TLS 1.1", TLS1_1_VERSION, false},
                                                {"TLS 1.0", TLS1_VERSION, false}}) {
    SCOPED_TRACE(c.name);
    clientSettings settings = trustingBoth();
    settings.minVersion = settings.maxVersion = c.version;
    tlsClient client(server_->port(), settings);
    ASSERT_EQ(client.connected(), c.accepted) << client.failure();
    if (c.accepted) {
      EXPECT_EQ(SSL_version(client.ssl()), c.version);
      EXPECT_EQ(client.protocol(), "http/1.1");
      EXPECT_EQ(client.request(kReportRequest), 204);
      EXPECT_EQ(client.request(kReportRequest), 204);
    } else {
      // The server's refusal, not the client's own.
      EXPECT_NE(client.failure().find("protocol version"), std::string::npos) << client.failure();
    }
  }
}

TEST_F(CollectorTls, ClientWithoutHttp11IsRefusedAndOneWithoutAlpnServed) {
  start();
  clientSettings onlyH2 = trustingBoth();
  onlyH2.protocols = {"h2"};
  EXPECT_FALSE(tlsClient(server_->port(), onlyH2).connected());

  clientSettings none = trustingBoth();
  none.protocols = {};
  tlsClient client(server_->port(), none);
  ASSERT_TRUE(client.connected()) << client.failure();
  EXPECT_EQ(client.protocol(), "");
  EXPECT_EQ(client.request(kReportRequest), 204);
}

std::string ticketOf(const SSL_SESSION* session) {
  const unsigned char* ticket = nullptr;
  std::size_t length = 0;
  SSL_SESSION_get0_ticket(session, &ticket, &length);
  return std::string(reinterpret_cast<const char*>(ticket), length);
}

// Each connection resumes with the session of the one before, as an agent
// does with the newest session it holds: in TLS 1.3 a client offers each
// ticket once, so a resumed handshake must leave a new ticket behind.
TEST_F(CollectorTls, EachLaterConnectionResumesTheSessionOfTheOneBefore) {
  start();
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    auto before = server_->counters().resumedHandshakes;
    clientSettings settings = trustingBoth();
    settings.minVersion = settings.maxVersion = version;
    std::shared_ptr<SSL_SESSION> session;
    constexpr int kConnections = 4;
    for (int connection = 0; connection < kConnections; ++connection) {
      SCOPED_TRACE(connection);
      settings.session = session.get();
      tlsClient client(server_->port(), settings);
      ASSERT_TRUE(client.connected()) << client.failure();
      EXPECT_EQ(SSL_session_reused(client.ssl()), connection == 0 ? 0 : 1);
      ASSERT_EQ(client.request(kReportRequest), 204);
      auto next = client.session();
      ASSERT_TRUE(next);
      if (version == TLS1_3_VERSION) {
        EXPECT_NE(ticketOf(next.get()), session ? ticketOf(session.get()) : std::string())
            << "no new ticket after the handshake";
      }
      session = next;
    }
    EXPECT_EQ(server_->counters().resumedHandshakes, before + kConnections - 1);
  }
}

TEST_F(CollectorTls, ReloadSwapsThePairForNewConnectionsAndKeepsOpenOnes) {
  start();
  clientSettings settings = trustingBoth();
  tlsClient open(server_->port(), settings);
  ASSERT_TRUE(open.connected()) << open.failure();
  ASSERT_EQ(open.request(kReportRequest), 204);
  EXPECT_TRUE(open.presented(first_.certFile));
  auto session = open.session();

  testing::writeFile(certFile_, testing::readFile(second_.certFile));
  testing::writeFile(keyFile_, testing::readFile(second_.keyFile), 0600);
  auto reloaded = server_->reloadCertificates();
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().text;
  EXPECT_EQ(server_->counters().certificateReloads, 1u);

  tlsClient fresh(server_->port(), settings);
  ASSERT_TRUE(fresh.connected()) << fresh.failure();
  EXPECT_TRUE(fresh.presented(second_.certFile));
  EXPECT_EQ(fresh.request(kReportRequest), 204);
  // The connection opened before goes on under the old pair.
  EXPECT_EQ(open.request(kReportRequest), 204);

  // A session made before the reload still resumes after it.
  clientSettings resuming = settings;
  resuming.session = session.get();
  tlsClient resumed(server_->port(), resuming);
  ASSERT_TRUE(resumed.connected()) << resumed.failure();
  EXPECT_EQ(SSL_session_reused(resumed.ssl()), 1);
}

TEST_F(CollectorTls, BadPairOnReloadKeepsTheOneInForce) {
  start();
  struct badPair {
    std::string name;
    std::string certificate;
    std::string key;
  };
  std::string firstCert = testing::readFile(first_.certFile);
  std::string secondKey = testing::readFile(second_.keyFile);
  for (const auto& c : std::vector<badPair>{
           {"key of another certificate", firstCert, secondKey},
           {"no certificate", "not a certificate\n", secondKey},
           {"no key", firstCert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
           {"empty files", "", ""},
       }) {
    SCOPED_TRACE(c.name);
    testing::writeFile(certFile_, c.certificate);
    testing::writeFile(keyFile_, c.key, 0600);
    auto reloaded = server_->reloadCertificates();
    ASSERT_FALSE(reloaded.ok());
    EXPECT_FALSE(reloaded.error().text.empty());
    tlsClient client(server_->port(), trustingBoth());
    ASSERT_TRUE(client.connected()) << client.failure();
    EXPECT_TRUE(client.presented(first_.certFile));
    EXPECT_EQ(client.request(kReportRequest), 204);
  }
  {
    SCOPED_TRACE("missing files");
    std::filesystem::remove(certFile_);
    EXPECT_FALSE(server_->reloadCertificates().ok());
  }
  EXPECT_EQ(server_->counters().certificateReloads, 0u);
}

TEST_F(CollectorTls, ClosingAnswerEndsWithCloseNotify) {
  start();
  tlsClient client(server_->port(), trustingBoth());
  ASSERT_TRUE(client.connected()) << client.failure();
  std::string closing = kReportRequest;
  closing.insert(closing.find("Content-Length"), "Connection: close\r\n");
  EXPECT_EQ(client.request(closing), 204);
  // The server says it is done, in TLS, without waiting for the client's.
  char byte;
  EXPECT_EQ(SSL_read(client.ssl(), &byte, 1), 0);
  EXPECT_EQ(SSL_get_error(client.ssl(), 0), SSL_ERROR_ZERO_RETURN);
}

TEST_F(CollectorTls, RequestLeftInsideAReadRecordIsAnswered) {
  // A connection between requests waits for its socket before it takes a
  // buffer; here the second request is already out of the socket, in the
  // rest of a record that OpenSSL holds, and the socket never says more.
  serverOptions options;
  options.idleTimeout = 2s;
  start(options);
  tlsClient client(server_->port(), trustingBoth());
  ASSERT_TRUE(client.connected()) << client.failure();
  std::string head = "GET /padded HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
  const std::size_t firstRead = 4096;  // what the server reads at a time
  std::string first = head + std::string(firstRead - head.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(first.size(), firstRead);
  EXPECT_EQ(client.bodilessAnswers(first + kReportRequest, 2), 2u);
}

TEST_F(CollectorTls, PeerGoneInTheMiddleOfAnAnswerEndsOnlyItsConnection) {
  // The server is still writing when the reset comes; a write that raised
  // SIGPIPE would end this whole test program.
  start();
  for (int i = 0; i < 3; ++i) {
    tlsClient gone(server_->port(), trustingBoth());
    ASSERT_TRUE(gone.connected()) << gone.failure();
    gone.sendAndReset("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  tlsClient after(server_->port(), trustingBoth());
  ASSERT_TRUE(after.connected()) << after.failure();
  EXPECT_EQ(after.request(kReportRequest), 204);
}

TEST_F(CollectorTls, SilentHandshakeIsClosed) {
  serverOptions options;
  options.handshakeTimeout = 300ms;
  start(options);
  testing::loopbackConnection silent(server_->port());
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.waitClosed(20s));
  // Plain HTTP to the TLS port ends the same way, unanswered.
  testing::loopbackConnection plain(server_->port());
  ASSERT_TRUE(plain.send(kReportRequest));
  EXPECT_TRUE(plain.waitClosed(20s));
  EXPECT_FALSE(plain.readAnswer(10ms).has_value());
  EXPECT_EQ(server_->counters().failedHandshakes, 2u);
}

// The ring with a clock the test moves.
class TicketKeys : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  ticketKeys keys_{std::chrono::hours(12), [this] { return now_; }};
};

TEST_F(TicketKeys, RotateEachPeriodAndOpenTheOneBefore) {
  auto first = keys_.sealing();
  ASSERT_TRUE(first);
  auto opened = keys_.open(first->name.data());
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->renew);
  EXPECT_EQ(opened->found.cipherKey, first->cipherKey);

  now_ += std::chrono::hours(12);
  auto second = keys_.sealing();
  ASSERT_TRUE(second);
  EXPECT_NE(second->name, first->name);
  EXPECT_NE(second->cipherKey, first->cipherKey);
  EXPECT_NE(second->macKey, first->macKey);
  opened = keys_.open(first->name.data());
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->renew);

  now_ += std::chrono::hours(12);
  EXPECT_FALSE(keys_.open(first->name.data()));
  opened = keys_.open(second->name.data());
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->renew);

  std::array<unsigned char, 16> unknown{};
  EXPECT_FALSE(keys_.open(unknown.data()));
}

TEST_F(TicketKeys, KeyUnusedForLongerThanTwoPeriodsIsNotKept) {
  auto first = keys_.sealing();
  ASSERT_TRUE(first);
  now_ += std::chrono::hours(30);
  // Opening first rotates; the old key is past two periods and goes.
  EXPECT_FALSE(keys_.open(first->name.data()));
}

}  // namespace
}  // namespace tormel::collector
