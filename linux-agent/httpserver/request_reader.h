#pragma once

// Parses one request straight into an httpRequest: the request line and the
// header within a fixed limit, and of the body only the bytes its route
// keeps. The rest of a body is counted and dropped as it passes, so what a
// peer sends never costs more memory than that. Every failure, an
// allocation included, comes back as the parser's error, never as an
// exception.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/errc.hpp>

#include "base/http_limits.h"
#include "base/text.h"
#include "httpserver/http_types.h"

namespace tormel::httpserver {

inline constexpr std::size_t kHeaderLimit = httplimits::kHeaderBytes;
inline constexpr std::uint64_t kDrainLimit = httplimits::kDrainBytes;

class requestReader final : public boost::beast::http::basic_parser<true> {
 public:
  requestReader() {
    header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    // The limits are the reader's own (stopAt_), whatever was declared.
    body_limit(boost::none);
  }

  // Whether a header the parser took in `consumed` bytes is within the
  // limit. The parser drops each field from its input once it has read it,
  // so its own limit bounds only the part not yet read; this is the whole.
  static bool headerFits(std::size_t consumed) { return consumed <= kHeaderLimit; }

  httpRequest& request() { return request_; }
  unsigned version() const { return version_; }
  bool expectsContinue() const { return expectsContinue_; }

  // Once the header is in: keeps the first `keep` bytes of the body. True
  // when the body is to be read; false when the request is answered at once
  // and the connection closes (a declared length past the drain limit and
  // nothing to keep).
  bool planBody(std::size_t keep) {
    keep_ = keep;
    auto declared = content_length();
    if (declared && *declared > kDrainLimit) {
      // The connection ends after the answer anyway, so no more is read
      // than is kept.
      stopAt_ = keep;
      request_.bodyTooLarge = true;
      return keep > 0;
    }
    stopAt_ = kDrainLimit + 1;
    return true;
  }

  // After the body has been read (or reading it stopped with body_limit):
  // whether it went past what was kept or was not read to its end. A route
  // that keeps nothing ignores a body it could read whole.
  void finishBody() {
    request_.bodyTooLarge = request_.bodyTooLarge || !is_done() || (keep_ > 0 && received_ > keep_);
  }

 private:
  using errorCode = boost::system::error_code;
  using beastView = boost::beast::string_view;

  static std::string_view view(beastView text) { return {text.data(), text.size()}; }

  // An allocation that fails ends the connection, not the loop.
  template <class Step>
  static void guarded(errorCode& ec, Step step) {
    try {
      step();
    } catch (const std::length_error&) {
      ec = boost::beast::http::error::header_limit;
    } catch (const std::exception&) {
      ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    }
  }

  void on_request_impl(boost::beast::http::verb, beastView method, beastView target, int version,
                       errorCode& ec) override {
    version_ = static_cast<unsigned>(version);
    if (!counted(method.size() + target.size(), ec)) {
      return;
    }
    guarded(ec, [&] {
      request_.method.assign(view(method));
      request_.target.assign(view(target));
    });
  }

  void on_response_impl(int, beastView, int, errorCode& ec) override {
    ec = boost::beast::http::error::bad_version;
  }

  void on_field_impl(boost::beast::http::field name, beastView nameText, beastView value,
                     errorCode& ec) override {
    if (!counted(nameText.size() + value.size(), ec)) {
      return;
    }
    std::string_view kept = text::trimBlanks(view(value));
    if (name == boost::beast::http::field::expect) {
      expectsContinue_ = text::equalsIgnoringAsciiCase(kept, "100-continue");
    }
    guarded(ec, [&] { request_.headers.emplace_back(view(nameText), kept); });
  }

  void on_header_impl(errorCode&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>&, errorCode&) override {}

  std::size_t on_body_impl(beastView body, errorCode& ec) override {
    take(view(body), ec);
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beastView, errorCode&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beastView body, errorCode& ec) override {
    take(view(body), ec);
    return body.size();
  }

  void on_finish_impl(errorCode&) override {}

  // Counts header bytes as they are stored: what is kept of a header never
  // passes the limit, even while the header is still arriving.
  bool counted(std::size_t bytes, errorCode& ec) {
    headerBytes_ += bytes;
    if (headerBytes_ > kHeaderLimit) {
      ec = boost::beast::http::error::header_limit;
      return false;
    }
    return true;
  }

  void take(std::string_view bytes, errorCode& ec) {
    if (request_.body.size() < keep_) {
      std::string_view wanted = bytes.substr(0, keep_ - request_.body.size());
      guarded(ec, [&] { request_.body.append(wanted); });
    }
    received_ += bytes.size();
    if (!ec && received_ >= stopAt_) {
      ec = boost::beast::http::error::body_limit;
    }
  }

  httpRequest request_;
  unsigned version_ = 11;
  bool expectsContinue_ = false;
  std::size_t headerBytes_ = 0;
  std::size_t keep_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t stopAt_ = kDrainLimit + 1;
};

}  // namespace tormel::httpserver
