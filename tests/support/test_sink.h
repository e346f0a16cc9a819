#pragma once

// Test-only: a plain-http reporting sink on 127.0.0.1, built from the
// agent's own server, for tests that need to see what uploads overlap. Each
// upload is held until the sink is released or its hold time has passed.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpserver/server.h"
#include "testsupport.h"

namespace tormel::testing {

class heldSink {
 public:
  explicit heldSink(std::chrono::milliseconds hold) : hold_(hold) {
    listenFd_ = loopbackListener();
    if (listenFd_ < 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    // Held uploads each keep a worker: enough of them that every upload a
    // test makes is taken at once.
    httpserver::serverOptions options;
    options.workerThreads = 64;
    auto made = httpserver::localServer::create(
        listenFd_, [this](const httpserver::httpRequest& request) { return take(request); },
        options);
    if (!made) {
      ADD_FAILURE() << made.error().text;
      return;
    }
    server_ = *made;
    serving_ = std::thread([this] { (void)server_->serve(); });
  }

  ~heldSink() {
    release();
    if (server_) {
      // Held uploads end as soon as they are released, so a second is ample.
      server_->shutdown(std::chrono::seconds(1));
      serving_.join();
      server_->drain();
    }
    if (listenFd_ >= 0) {
      ::close(listenFd_);
    }
  }

  heldSink(const heldSink&) = delete;
  heldSink& operator=(const heldSink&) = delete;

  std::string url(const std::string& path = "/report") const {
    return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0) + path;
  }

  // Lets every held upload, and every later one, be answered at once.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

  // Waits until count uploads are being held at the same time.
  bool waitHolding(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return holding_ >= count; });
  }

  // Waits until the sink has taken count uploads in all.
  bool waitTaken(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return targets_.size() >= count; });
  }

  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

  int mostAtOnce() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  httpserver::httpResponse take(const httpserver::httpRequest& request) {
    std::unique_lock lock(mu_);
    targets_.push_back(request.target);
    most_ = std::max(most_, ++holding_);
    changed_.notify_all();
    changed_.wait_for(lock, hold_, [this] { return released_; });
    --holding_;
    changed_.notify_all();
    httpserver::httpResponse response;
    response.status = 200;
    response.set("Content-Type", "application/json");
    response.body = "{}";
    return response;
  }

  const std::chrono::milliseconds hold_;
  int listenFd_ = -1;
  std::shared_ptr<httpserver::localServer> server_;
  std::thread serving_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;
  int holding_ = 0;
  int most_ = 0;
  std::vector<std::string> targets_;
};

}  // namespace tormel::testing
