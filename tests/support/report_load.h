#pragma once

// Test helper, header only: many clients POSTing valid reports to
// collectors over plain HTTP on 127.0.0.1, each on a kept-alive connection
// of its own, recording exactly which report got which answer. Every report
// has a device id of its own, so that the device limit never refuses one;
// the network limit is the caller's (a large --network-limit, or a
// forwarded address per client behind --trust-proxy).

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_client.h"
#include "timing.h"

namespace tormel::testing {

inline std::string utcText(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

inline std::string reportBody(const std::string& device, const std::string& reportedAt) {
  return "{\"device_id\":\"" + device +
         "\",\"total_bytes\":8589934592,\"available_bytes\":4294967296,\"reported_at\":\"" +
         reportedAt + "\"}";
}

// A report's key in the store.
using reportKey = std::pair<std::string, std::string>;  // device_id, reported_at

struct loadAnswer {
  reportKey report;
  std::size_t target = 0;  // the index of its port in loadOptions::ports
  int status = 0;          // 0: no answer (connect, send or read failed)
  std::string retryAfter;  // as sent; empty without one
  steady::time_point at;   // when the answer (or the failure) came
};

struct loadOptions {
  // Each report goes to every port in turn, the order turning with each
  // report, so that the same report meets each collector first by turns.
  std::vector<unsigned short> ports;
  std::size_t clients = 64;
  // Reports each client sends before it ends; 0: until stop().
  std::uint64_t reportsPerClient = 0;
  // The X-Forwarded-For of a client's report (client, its report's number),
  // or "" for none.
  std::function<std::string(std::size_t, std::uint64_t)> forwardedFor;
  std::chrono::milliseconds answerTimeout = 20s;
};

class reportLoad {
 public:
  explicit reportLoad(loadOptions options) : options_(std::move(options)) {
    static std::atomic<unsigned> loads{0};
    char prefix[16];
    // The pid and the load's number keep ids apart between loads and runs.
    std::snprintf(prefix, sizeof prefix, "%08x%04x", static_cast<unsigned>(::getpid()),
                  (loads++) & 0xffffu);
    prefix_ = prefix;
    for (std::size_t client = 0; client < options_.clients; ++client) {
      threads_.emplace_back([this, client] { run(client); });
    }
  }
  ~reportLoad() { stop(); }
  reportLoad(const reportLoad&) = delete;
  reportLoad& operator=(const reportLoad&) = delete;

  // Ends each client after the report it has under way (or once it has
  // sent its share), and gives every answer.
  const std::vector<loadAnswer>& stop() {
    stopping_ = true;
    return finish();
  }

  // Waits for every client to send its share (reportsPerClient), and
  // gives every answer.
  const std::vector<loadAnswer>& finish() {
    for (auto& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
    return answers_;
  }

  // Answers of a status so far (0: failures), from any thread.
  std::uint64_t count(int status) const {
    return status >= 0 && status < static_cast<int>(counts_.size())
               ? counts_[static_cast<std::size_t>(status)].load()
               : 0;
  }

  // Waits until at least n answers of the status have come.
  bool waitFor(int status, std::uint64_t n, std::chrono::milliseconds timeout) const {
    return eventually([&] { return count(status) >= n; }, timeout);
  }

  // When the first answer of a status at or after since came, so far.
  std::optional<steady::time_point> firstAfter(int status, steady::time_point since) const {
    std::lock_guard lock(mu_);
    std::optional<steady::time_point> first;
    for (const auto& answer : answers_) {
      if (answer.status == status && answer.at >= since && (!first || answer.at < *first)) {
        first = answer.at;
      }
    }
    return first;
  }

 private:
  std::string deviceId(std::size_t client, std::uint64_t sequence) const {
    char tail[24];
    std::snprintf(tail, sizeof tail, "%04x%016llx", static_cast<unsigned>(client & 0xffffu),
                  static_cast<unsigned long long>(sequence));
    return prefix_ + tail;
  }

  void run(std::size_t client) {
    std::vector<std::unique_ptr<loopbackConnection>> connections(options_.ports.size());
    std::vector<loadAnswer> mine;
    for (std::uint64_t sequence = 0; !stopping_; ++sequence) {
      if (options_.reportsPerClient != 0 && sequence >= options_.reportsPerClient) {
        break;
      }
      const reportKey report{deviceId(client, sequence), utcText(std::time(nullptr))};
      headerList headers = {{"Content-Type", "application/json"}};
      if (options_.forwardedFor) {
        if (std::string forwarded = options_.forwardedFor(client, sequence); !forwarded.empty()) {
          headers.emplace_back("X-Forwarded-For", std::move(forwarded));
        }
      }
      const std::string request =
          buildRequest("POST", "/api/ram/report", headers, reportBody(report.first, report.second));
      bool failed = false;
      for (std::size_t turn = 0; turn < options_.ports.size(); ++turn) {
        const std::size_t target = (turn + sequence + client) % options_.ports.size();
        loadAnswer answer{report, target, 0, "", {}};
        auto& connection = connections[target];
        if (!connection || !connection->connected()) {
          connection = std::make_unique<loopbackConnection>(options_.ports[target]);
        }
        std::optional<httpAnswer> got;
        if (connection->connected() && connection->send(request)) {
          got = connection->readAnswer(options_.answerTimeout);
        }
        answer.at = steady::now();
        if (got) {
          answer.status = got->status;
          answer.retryAfter = got->headerOr("Retry-After");
          if (got->headerOr("Connection") == "close") {
            connection.reset();
          }
        } else {
          connection.reset();
          failed = true;
        }
        const bool counted = answer.status > 0 && answer.status < 600;
        ++counts_[counted ? static_cast<std::size_t>(answer.status) : 0];
        mine.push_back(std::move(answer));
      }
      if (mine.size() >= 64) {
        keep(mine);
      }
      // A collector that is gone refuses at once: no need to spin on it.
      if (failed) {
        std::this_thread::sleep_for(10ms);
      }
    }
    keep(mine);
  }

  void keep(std::vector<loadAnswer>& mine) {
    std::lock_guard lock(mu_);
    for (auto& answer : mine) {
      answers_.push_back(std::move(answer));
    }
    mine.clear();
  }

  const loadOptions options_;
  std::string prefix_;
  std::atomic<bool> stopping_{false};
  std::array<std::atomic<std::uint64_t>, 600> counts_{};
  mutable std::mutex mu_;
  std::vector<loadAnswer> answers_;
  std::vector<std::thread> threads_;
};

// The reports of the answers that had a status.
inline std::set<reportKey> reportsAnswered(const std::vector<loadAnswer>& answers, int status) {
  std::set<reportKey> reports;
  for (const auto& answer : answers) {
    if (answer.status == status) {
      reports.insert(answer.report);
    }
  }
  return reports;
}

}  // namespace tormel::testing
