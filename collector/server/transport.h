#pragma once

// The two ways a connection moves bytes, with one shape: plain TCP through
// Asio, and TLS through OpenSSL straight on the socket. OpenSSL reads and
// writes the descriptor itself and Asio only says when it is ready, so a
// TLS connection holds no buffers beyond OpenSSL's own, which it gives
// back while the connection is idle. Private to server.cpp.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include <cstddef>
#include <memory>
#include <utility>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#pragma GCC diagnostic pop

namespace tormel::collector {

// Calls done once the socket has bytes to read, its peer has closed, or it
// has failed. The descriptor is registered edge-triggered, so bytes that
// are already there give no event: a peek looks first.
template <class Done>
void whenReadable(boost::asio::ip::tcp::socket& socket, Done done) {
  char byte = 0;
  ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked >= 0 || (errno != EAGAIN && errno != EINTR)) {
    boost::asio::post(socket.get_executor(),
                      [done = std::move(done)]() mutable { done(boost::system::error_code{}); });
    return;
  }
  socket.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(done));
}

class plainTransport {
 public:
  static constexpr bool kTls = false;

  explicit plainTransport(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  bool resumed() const { return false; }

  template <class Done>
  void handshake(Done done) {
    done(boost::system::error_code{});
  }

  template <class Done>
  void readSome(boost::asio::mutable_buffer into, Done done) {
    socket_.async_read_some(into, std::move(done));
  }

  template <class Done>
  void awaitReadable(Done done) {
    whenReadable(socket_, std::move(done));
  }

  template <class Done>
  void writeAll(boost::asio::const_buffer from, Done done) {
    boost::asio::async_write(
        socket_, from,
        [done = std::move(done)](boost::system::error_code ec, std::size_t) mutable { done(ec); });
  }

  template <class Done>
  void closeNotify(Done done) {
    done();
  }

 private:
  boost::asio::ip::tcp::socket socket_;
};

class tlsTransport {
 public:
  static constexpr bool kTls = true;

  struct sslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  using sslPtr = std::unique_ptr<SSL, sslFree>;

  // ssl is already bound to the socket's descriptor (newServerSsl).
  tlsTransport(boost::asio::ip::tcp::socket socket, sslPtr ssl)
      : socket_(std::move(socket)), ssl_(std::move(ssl)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  bool resumed() const { return SSL_session_reused(ssl_.get()) == 1; }

  template <class Done>
  void handshake(Done done) {
    drive([this] { return SSL_do_handshake(ssl_.get()); },
          [done = std::move(done)](boost::system::error_code ec, int) mutable { done(ec); });
  }

  template <class Done>
  void readSome(boost::asio::mutable_buffer into, Done done) {
    drive([this, into] { return SSL_read(ssl_.get(), into.data(), clamp(into.size())); },
          [done = std::move(done)](boost::system::error_code ec, int got) mutable {
            done(ec, ec ? 0 : static_cast<std::size_t>(got));
          });
  }

  // A record OpenSSL has already taken off the socket (a second request in
  // the same read) is readable now, though the socket may never say so.
  template <class Done>
  void awaitReadable(Done done) {
    if (SSL_has_pending(ssl_.get()) == 1) {
      boost::asio::post(socket_.get_executor(),
                        [done = std::move(done)]() mutable { done(boost::system::error_code{}); });
      return;
    }
    whenReadable(socket_, std::move(done));
  }

  // SSL_write without partial writes sends all or nothing, and is retried
  // with the same bytes until it has.
  template <class Done>
  void writeAll(boost::asio::const_buffer from, Done done) {
    if (from.size() == 0) {
      done(boost::system::error_code{});
      return;
    }
    drive([this, from] { return SSL_write(ssl_.get(), from.data(), clamp(from.size())); },
          [done = std::move(done)](boost::system::error_code ec, int) mutable { done(ec); });
  }

  // Sends the close_notify without waiting for the peer's: a client that
  // has its answer whole (its length was given) closes without one.
  template <class Done>
  void closeNotify(Done done) {
    SSL_set_shutdown(ssl_.get(), SSL_RECEIVED_SHUTDOWN);
    drive([this] { return SSL_shutdown(ssl_.get()); },
          [done = std::move(done)](boost::system::error_code, int) mutable { done(); });
  }

 private:
  static int clamp(std::size_t size) {
    return size > (1u << 30) ? 1 << 30 : static_cast<int>(size);
  }

  // Runs one OpenSSL step until it is done: again each time the socket is
  // ready for what it waits on. Each completes later on the loop, never
  // inside the call, so a chain of steps does not grow the stack.
  template <class Step, class Done>
  void drive(Step step, Done done) {
    ERR_clear_error();
    int result = step();
    if (result > 0) {
      boost::asio::post(socket_.get_executor(), [done = std::move(done), result]() mutable {
        done(boost::system::error_code{}, result);
      });
      return;
    }
    int reason = SSL_get_error(ssl_.get(), result);
    ERR_clear_error();
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
      auto wait = reason == SSL_ERROR_WANT_READ ? boost::asio::ip::tcp::socket::wait_read
                                                : boost::asio::ip::tcp::socket::wait_write;
      socket_.async_wait(wait, [this, step = std::move(step),
                                done = std::move(done)](boost::system::error_code ec) mutable {
        if (ec) {
          done(ec, 0);
          return;
        }
        drive(std::move(step), std::move(done));
      });
      return;
    }
    boost::system::error_code ended = boost::asio::error::connection_reset;
    if (reason == SSL_ERROR_ZERO_RETURN) {
      ended = boost::asio::error::eof;
    }
    boost::asio::post(socket_.get_executor(),
                      [done = std::move(done), ended]() mutable { done(ended, 0); });
  }

  boost::asio::ip::tcp::socket socket_;
  sslPtr ssl_;
};

}  // namespace tormel::collector
