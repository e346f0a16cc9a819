/*
 * Serves a fleet summary as a page, JSON or CSV, and metrics, out of a store that a single worker
 * thread reads. handle checks the path, the token and the days, then answers at once from a cache
 * or queues a job; run takes the jobs in order, gets their data through viewFor or fleetForMetrics
 * and calls done. mu_ guards the queue, both caches and stopping_, and is released before the
 * store is read or done is called. done can therefore run on the caller's thread or on the
 * worker's.
 */
#include "read/read_side.h"

#include <utility>

#include "report/encode.h"
#include "summary/formats.h"
#include "summary/page.h"

namespace tormel::collector {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

answer jsonError(int status, std::string_view text) {
  return answer{status,
                {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                encodeErrorBody(text)};
}

// The headers of every answer with content: nothing is cached on the way,
// and no browser guesses another type.
answerHeaders contentHeaders(std::string_view type) {
  return {{"Content-Type", std::string(type)},
          {"Cache-Control", "no-store"},
          {"X-Content-Type-Options", "nosniff"}};
}

// ?days=N; other parameters are left alone. Unset for a bad or repeated N.
std::optional<int> daysOf(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) {
    return kDefaultSummaryDays;
  }
  std::string_view query = target.substr(question + 1);
  std::optional<int> days;
  bool seen = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto equals = pair.find('=');
    // Without an equals sign substr takes the whole pair, so a bare "days" gets past this test and
    // is refused below.
    if (pair.substr(0, equals) != "days") {
      continue;
    }
    if (seen || equals == std::string_view::npos) {
      return std::nullopt;
    }
    seen = true;
    days = parseSummaryDays(pair.substr(equals + 1));
    if (!days) {
      return std::nullopt;
    }
  }
  // A bad N has returned by now, so unset here means that no days parameter was given.
  return days ? days : std::optional<int>(kDefaultSummaryDays);
}

}  // namespace

readSide::readSide(std::unique_ptr<reportStore> store, const readToken& token,
                   readSideOptions options)
    : store_(std::move(store)), token_(token), options_(std::move(options)) {
  // Started in the body, when the members that run uses are already constructed.
  thread_ = std::thread([this] { run(); });
}

// Jobs still queued get their answer first: run returns only once the queue is empty, and join
// waits for that. Setting stopping_ under mu_ keeps the worker from missing the wake-up between
// its check and its sleep.
readSide::~readSide() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

answer readSide::unavailable() const {
  answer refused = jsonError(503, "the database cannot answer now");
  refused.headers.emplace_back("Retry-After", std::to_string(options_.retryAfter.count()));
  return refused;
}

// The checks go from path to token to days, so an unknown path gets 404 even without a token, and
// a bad days gets 400 only past the token check. A queued job keeps the kind, the days and done,
// but not the request.
void readSide::handle(requestInfo request, completion done) {
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  route kind;
  if (path == "/") {
    kind = route::page;
  } else if (path == "/api/summary") {
    kind = route::json;
  } else if (path == "/api/summary.csv") {
    kind = route::csv;
  } else if (path == "/metrics") {
    kind = route::metrics;
  } else {
    done(jsonError(404, "not found"));
    return;
  }
  if (!options_.publicSummary && !token_.admits(request.authorization)) {
    answer refused = jsonError(401, "this needs the read token");
    // The invalid_token error is named only when the request carried an authorization; without one
    // it gets the bare challenge.
    refused.headers.emplace_back(
        "WWW-Authenticate", request.authorization
                                ? "Bearer realm=\"ram-tormel-collector\", error=\"invalid_token\""
                                : "Bearer realm=\"ram-tormel-collector\"");
    done(std::move(refused));
    return;
  }
  int days = kDefaultSummaryDays;
  if (kind != route::metrics) {
    const auto asked = daysOf(target);
    if (!asked) {
      done(jsonError(400, "days: a whole number of days from 1 to 366"));
      return;
    }
    days = *asked;
  }
  std::unique_lock lock(mu_);
  if (kind == route::metrics) {
    if (fleet_ && std::chrono::steady_clock::now() - fleet_->madeAt < options_.viewLifetime) {
      const fleetNow fleet = fleet_->fleet;
      lock.unlock();
      done(metricsAnswer(fleet));
      return;
    }
  } else if (const fleetView* view = freshView(days, spanEndingAt(options_.now(), 1).lastDay)) {
    // Copied under the lock, as the pointer leads into views_, which the worker may change or
    // clear once the lock is free.
    const fleetView copy = *view;
    lock.unlock();
    done(answerFor(kind, days, copy));
    return;
  }
  // After stopping_ is set the worker may already have found the queue empty and returned; a job
  // pushed then would never be answered.
  if (stopping_ || queue_.size() >= options_.maxWaiting) {
    lock.unlock();
    // Metrics are still answered with 200, without the fleet, so that the counters get through.
    done(kind == route::metrics ? metricsAnswer(std::nullopt) : unavailable());
    return;
  }
  queue_.push_back({kind, days, std::move(done)});
  lock.unlock();
  wake_.notify_one();
}

// The caller must hold mu_ for the call and for as long as it uses the pointer. A view also goes
// stale within its lifetime when the last day moves on.
const fleetView* readSide::freshView(int days, const std::string& lastDay) const {
  const auto found = views_.find(days);
  if (found == views_.end() || found->second.lastDay != lastDay ||
      std::chrono::steady_clock::now() - found->second.madeAt >= options_.viewLifetime) {
    return nullptr;
  }
  return &found->second.view;
}

Result<fleetView> readSide::viewFor(int days) {
  const daySpan span = spanEndingAt(options_.now(), days);
  {
    // Looks again although handle found nothing, as a job ahead in the queue may have made the
    // view since: of two waiting requests for 30 days, the second uses the first one's.
    std::lock_guard lock(mu_);
    if (const fleetView* view = freshView(days, span.lastDay)) {
      return *view;
    }
  }
  TORMEL_TRY_ASSIGN(auto stored, store_->readAggregates(span.firstDay, span.lastDay));
  fleetView view = viewOf(span, stored);
  std::lock_guard lock(mu_);
  // Few spans are asked for; should a client walk through all of them, the
  // old views go.
  if (views_.size() >= 16) {
    // With 16 views held, the next one stored is left alone in the map.
    views_.clear();
  }
  views_[days] = cachedView{std::chrono::steady_clock::now(), span.lastDay, view};
  return view;
}

// When any of the three reads fails, fleet_ stays as it was and the next metrics request tries
// again.
std::optional<fleetNow> readSide::fleetForMetrics() {
  {
    std::lock_guard lock(mu_);
    if (fleet_ && std::chrono::steady_clock::now() - fleet_->madeAt < options_.viewLifetime) {
      return fleet_->fleet;
    }
  }
  // viewFor locks mu_ itself, so the block above has to release it first. A fresh summary view for
  // the default days saves the read here.
  auto view = viewFor(kDefaultSummaryDays);
  const std::int64_t now = options_.now();
  auto lastHour = store_->devicesSince(now - kHour);
  auto lastDay = store_->devicesSince(now - kDay);
  if (!view || !lastHour || !lastDay) {
    return std::nullopt;
  }
  fleetNow fleet{*lastHour, *lastDay, std::nullopt};
  if (const fleetDay* latest = latestShownDay(*view)) {
    fleet.latestDay = *latest;
  }
  std::lock_guard lock(mu_);
  fleet_ = cachedFleet{std::chrono::steady_clock::now(), fleet};
  return fleet;
}

answer readSide::answerFor(route kind, int days, const fleetView& view) const {
  switch (kind) {
    case route::page: {
      answer page{200, contentHeaders("text/html; charset=utf-8"), summaryPage(view, days)};
      page.headers.emplace_back("Content-Security-Policy", pageSecurityPolicy());
      page.headers.emplace_back("Referrer-Policy", "no-referrer");
      return page;
    }
    case route::json:
      return answer{200, contentHeaders("application/json"), summaryJson(view)};
    case route::csv:
      return answer{200, contentHeaders("text/csv; charset=utf-8; header=present"),
                    summaryCsv(view)};
    // handle and run send metrics to metricsAnswer instead, so this case only completes the
    // switch.
    case route::metrics:
      break;
  }
  return jsonError(500, "internal error");
}

answer readSide::metricsAnswer(const std::optional<fleetNow>& fleet) const {
  // Called on the worker's thread or on handle's, so counters must allow both.
  metricsInput input = options_.counters ? options_.counters() : metricsInput{};
  input.fleet = fleet;
  // Can turn databaseUp off but not on: it stays true only with a fleet at hand.
  input.databaseUp = input.databaseUp && fleet.has_value();
  return answer{200, contentHeaders(kMetricsContentType), metricsText(input)};
}

void readSide::run() {
  for (;;) {
    std::unique_lock lock(mu_);
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // The wait ends with an empty queue only when stopping, so this is the one way out of the
    // loop.
    if (queue_.empty()) {
      return;
    }
    job next = std::move(queue_.front());
    queue_.pop_front();
    const bool stopping = stopping_;
    lock.unlock();
    // Jobs left at shutdown are answered without the store, so the destructor waits for no reads
    // beyond those of the job under way.
    if (stopping) {
      next.done(next.kind == route::metrics ? metricsAnswer(std::nullopt) : unavailable());
      continue;
    }
    if (next.kind == route::metrics) {
      next.done(metricsAnswer(fleetForMetrics()));
      continue;
    }
    auto view = viewFor(next.days);
    next.done(view ? answerFor(next.kind, next.days, *view) : unavailable());
  }
}

}  // namespace tormel::collector
