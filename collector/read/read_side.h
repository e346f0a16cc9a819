#pragma once

// The read side of serve: GET (and HEAD) of
//   /                 the page (?days=N, 1 to 366, default 30)
//   /api/summary      the same numbers as JSON (?days=N)
//   /api/summary.csv  one day per row (?days=N)
//   /metrics          Prometheus text
// behind the read token unless the summary is public (401 with
// WWW-Authenticate: Bearer otherwise). handle() runs on the server's I/O
// threads and never waits on the database: the queries run on a thread of
// the read side's own, with a store of its own, and their views are kept
// for kViewLifetime, as the aggregates change only every few minutes. A
// database that does not answer makes the read routes 503 with
// Retry-After; /metrics still answers, with database_up 0.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "read/read_token.h"
#include "server/server.h"
#include "store/store.h"
#include "summary/fleet_view.h"
#include "summary/metrics.h"

namespace tormel::collector {

inline constexpr auto kViewLifetime = std::chrono::seconds(10);

struct readSideOptions {
  // Without a token every read route answers 401, unless public.
  bool publicSummary = false;
  // The collector's own counters for /metrics, from any thread: everything
  // but the fleet and database_up, which the read side fills.
  std::function<metricsInput()> counters;
  // Seconds since the epoch; the days shown end on its UTC day.
  std::function<std::int64_t()> now;
  // Requests waiting for the read thread at most; past it, 503.
  std::size_t maxWaiting = 256;
  // How long a view or the fleet's gauges are kept.
  std::chrono::milliseconds viewLifetime = kViewLifetime;
  std::chrono::seconds retryAfter{5};
};

class readSide {
 public:
  // The store is the read side's own: only its thread uses it.
  readSide(std::unique_ptr<reportStore> store, const readToken& token, readSideOptions options);
  // Answers what still waits with 503 and joins the thread.
  ~readSide();
  readSide(const readSide&) = delete;
  readSide& operator=(const readSide&) = delete;

  // A GET for the read side (a HEAD comes as GET); 404 for another path.
  void handle(requestInfo request, completion done);

 private:
  enum class route { page, json, csv, metrics };
  struct job {
    route kind;
    int days;
    completion done;
  };
  struct cachedView {
    std::chrono::steady_clock::time_point madeAt;
    std::string lastDay;
    fleetView view;
  };
  struct cachedFleet {
    std::chrono::steady_clock::time_point madeAt;
    fleetNow fleet;
  };

  void run();
  // Under mu_: the view of the span if it is fresh.
  const fleetView* freshView(int days, const std::string& lastDay) const;
  // On the read thread: the view, from the cache or the store.
  Result<fleetView> viewFor(int days);
  answer answerFor(route kind, int days, const fleetView& view) const;
  answer metricsAnswer(const std::optional<fleetNow>& fleet) const;
  std::optional<fleetNow> fleetForMetrics();
  answer unavailable() const;

  std::unique_ptr<reportStore> store_;
  const readToken& token_;
  const readSideOptions options_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<job> queue_;
  bool stopping_ = false;
  std::map<int, cachedView> views_;
  std::optional<cachedFleet> fleet_;
  std::thread thread_;
};

}  // namespace tormel::collector
