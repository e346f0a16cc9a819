/*
 * Runs the notifier against a real datagram socket that plays the service manager, at a path and
 * in the abstract namespace. Other tests cover a missing address, addresses that cannot be
 * reached, and the removal of the variable from the environment.
 */
#include "base/readiness.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "testsupport.h"

namespace tormel {
namespace {

using tormel::testing::tempDir;

// A datagram socket standing in for the manager's notification socket.
class notifySocket {
 public:
  // address: a path, or '@' and a name in the abstract namespace.
  explicit notifySocket(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // Copies without a length check, so the address must not be empty and must fit in sun_path.
    std::memcpy(where.sun_path, address.data(), address.size());
    if (address.front() == '@') {
      where.sun_path[0] = '\0';
    }
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    // A constructor cannot return a failure, so a test must check bound() before it relies on the
    // socket.
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&where), length) == 0;
  }
  ~notifySocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // A copy would close the same descriptor a second time.
  notifySocket(const notifySocket&) = delete;
  notifySocket& operator=(const notifySocket&) = delete;

  bool bound() const { return bound_; }

  // One datagram, or nothing within the time limit.
  std::optional<std::string> receive(int timeoutMs = 2000) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) != 1) {
      return std::nullopt;
    }
    char buffer[512];
    // The wait is left to poll, so recv never blocks beyond the time limit.
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
      return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The process id keeps test processes apart; rand, which starts alike in each of them, only
// separates names within one.
std::string abstractName() {
  return "@ram-tormel-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
}

TEST(Readiness, DeliversEachNoticeAsOneDatagram) {
  tempDir dir;
  for (const std::string& address : {dir / "notify", abstractName()}) {
    SCOPED_TRACE(address);
    // Must be bound before the first notice, since a datagram to an unbound address is refused
    // rather than kept.
    notifySocket manager(address);
    ASSERT_TRUE(manager.bound());
    readinessNotifier notifier(address);
    EXPECT_TRUE(notifier.active());
    ASSERT_TRUE(notifier.notify("READY=1").ok());
    ASSERT_TRUE(notifier.notify("STOPPING=1").ok());
    // Both notices are already queued; reading them one by one shows that they were neither merged
    // nor reordered.
    EXPECT_EQ(manager.receive(), "READY=1");
    EXPECT_EQ(manager.receive(), "STOPPING=1");
  }
}

TEST(Readiness, WithoutAnAddressNothingIsSentAndNothingFails) {
  readinessNotifier notifier("");
  EXPECT_FALSE(notifier.active());
  EXPECT_TRUE(notifier.notify("READY=1").ok());
}

TEST(Readiness, AnUnusableAddressIsAnErrorNotACrash) {
  tempDir dir;
  struct unusable {
    std::string address;
    std::string errorPart;
  };
  // The first address fails the notifier's own check and the third, at 201 bytes, is longer than
  // sun_path. The other two are well formed and fail in the send, because no socket is bound
  // there.
  const unusable cases[] = {
      {"relative/notify", "not an absolute path"},
      {dir / "nobody-listens", "No such file or directory"},
      {"/" + std::string(200, 'x'), "File name too long"},
      {abstractName(), "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Status sent = readinessNotifier(c.address).notify("READY=1");
    ASSERT_FALSE(sent.ok());
    EXPECT_THAT(sent.error().text, ::testing::HasSubstr(c.errorPart));
  }
}

TEST(Readiness, TakingTheAddressRemovesItFromTheEnvironment) {
  ASSERT_EQ(::setenv(kNotifySocketVariable, "@manager", 1), 0);
  readinessNotifier taken = readinessNotifier::fromEnvironment();
  EXPECT_EQ(taken.address(), "@manager");
  EXPECT_EQ(std::getenv(kNotifySocketVariable), nullptr);

  // The first call removed the variable, so a second finds no address.
  readinessNotifier none = readinessNotifier::fromEnvironment();
  EXPECT_FALSE(none.active());
}

}  // namespace
}  // namespace tormel
