/*
 * Drives the read side end to end: requests go over a loopback port through the real server to
 * handle(), and the answers come from an in-memory store that a test can fail or hold. The fixture
 * fixes the clock at kNoon, so spans end on 2027-01-04 and the expected figures are exact. The
 * store's query count and recorded spans show when a cached view was used and when the store was
 * asked. One further test calls handle() directly to pin down its timing, and the last two cover
 * the token file and the Authorization check without a server.
 */
#include "read/read_side.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "loopback_client.h"
#include "summary/metrics.h"
#include "summary/page.h"
#include "testsupport.h"
#include "timing.h"

namespace tormel::collector {
namespace {

using tormel::testing::buildRequest;
using tormel::testing::exchange;

// 2027-01-04T12:00:00Z.
constexpr std::int64_t kNoon = 1799064000;
const std::string kToken(40, 'T');

// Aggregates in memory that can go down, count their queries, and hold a
// query until the test lets it go.
class aggregateStore : public reportStore {
 public:
  Result<std::vector<insertOutcome>> insertBatch(std::span<const ramReport>) override {
    return unavailableError("the read side never writes");
  }
  Result<storeDescription> describe() override { return storeDescription{}; }
  Status rollUp(std::string_view) override { return unavailableError("not in this fake"); }
  Result<pruneResult> prune(std::string_view) override {
    return unavailableError("not in this fake");
  }
  // Counts and records the query before it waits, so a test can see that a query has begun while
  // it is still held. The down flag is read after the wait, so a query that was held takes the
  // state in force when it is let go.
  Result<std::vector<dayAggregates>> readAggregates(std::string_view firstDay,
                                                    std::string_view lastDay) override {
    std::unique_lock lock(mu_);
    ++queries_;
    asked_.emplace_back(std::string(firstDay) + ".." + std::string(lastDay));
    // The wait gives up mu_ while it blocks; otherwise release() and queries() could not take the
    // lock and a held query would never end.
    released_.wait(lock, [this] { return !held_; });
    if (down_) {
      return unavailableError("connection refused");
    }
    std::vector<dayAggregates> inSpan;
    for (const auto& day : days_) {
      // Comparing text is enough, as zero-padded year-month-day strings sort in date order. Both
      // ends belong to the span: 2027-01-03..2027-01-04 yields both days.
      if (day.day >= firstDay && day.day <= lastDay) {
        inSpan.push_back(day);
      }
    }
    return inSpan;
  }
  // Gives the two activity windows different figures: a start at kNoon - 3600 or later yields 4,
  // an earlier one, such as 24 hours back, yields 9. It leaves queries_ alone, so reading the
  // gauges does not disturb the tests that count queries.
  Result<std::uint64_t> devicesSince(std::int64_t seconds) override {
    std::lock_guard lock(mu_);
    if (down_) {
      return unavailableError("connection refused");
    }
    return seconds >= kNoon - 3600 ? 4u : 9u;
  }

  void setDown(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    released_.notify_all();
  }
  int queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool down_ = false;
  bool held_ = false;
  int queries_ = 0;
  std::vector<std::string> asked_;
  // The small counts are chosen for the grouping rules: the first day's 9 devices split into
  // buckets of 6 and 3, and the second day has only 2 devices in all.
  std::vector<dayAggregates> days_ = {
      {"2027-01-03", 9, {{3, 6}, {4, 3}}, {{10, 9}}, ratioPercentiles{0.4, 0.5, 0.6}},
      {"2027-01-04", 2, {{3, 2}}, {{10, 2}}, ratioPercentiles{0.5, 0.5, 0.5}},
  };
};

// The read side behind the real server on a loopback port.
class ReadSide : public ::testing::Test {
 protected:
  // Builds token, read side and server in that order, as each needs the one before. The raw store
  // pointer is taken before the store moves into the reader, which owns it from then on, so store_
  // is valid only as long as reader_ lives.
  void start(bool publicSummary, std::chrono::milliseconds viewLifetime = kViewLifetime) {
    auto store = std::make_unique<aggregateStore>();
    store_ = store.get();
    token_.set(kToken);
    readSideOptions options;
    options.publicSummary = publicSummary;
    options.viewLifetime = viewLifetime;
    options.now = [] { return kNoon; };
    options.counters = [] {
      metricsInput input;
      input.reports.accepted = 3;
      // This true is not what /metrics ends up showing when the store is down: the read side fills
      // in the flag itself, and the test with the database down expects 0.
      input.databaseUp = true;
      return input;
    };
    reader_ = std::make_unique<readSide>(std::move(store), token_, std::move(options));
    auto server = reportServer::start({}, [this](requestInfo request, completion done) {
      reader_->handle(std::move(request), std::move(done));
    });
    ASSERT_TRUE(server.ok()) << server.error().text;
    server_ = std::move(server).value();
  }
  // The order matters. A query still held would keep the read thread from ending, and the reader's
  // destructor joins that thread, so the store is released first. The server goes before the
  // reader because its callback calls into reader_.
  void TearDown() override {
    if (store_ != nullptr) {
      store_->release();
    }
    server_.reset();
    reader_.reset();
  }

  // Sends the right token unless told otherwise; passing std::nullopt leaves the Authorization
  // header out altogether, which is not the same case as a wrong token.
  std::optional<tormel::testing::httpAnswer> get(const std::string& target,
                                                 std::optional<std::string> authorization = {
                                                     "Bearer " + kToken}) {
    tormel::testing::headerList headers;
    if (authorization) {
      headers.emplace_back("Authorization", *authorization);
    }
    return exchange(server_->port(), buildRequest("GET", target, headers));
  }

  // Declared before reader_, and so destroyed after it, because the read side keeps a reference to
  // the token and no copy.
  readToken token_;
  aggregateStore* store_ = nullptr;
  std::unique_ptr<readSide> reader_;
  std::unique_ptr<reportServer> server_;
};

constexpr const char* kReadPaths[] = {"/", "/api/summary", "/api/summary.csv", "/metrics"};

// Runs 8 cases on each of the 4 paths. A request with no credentials gets the bare challenge,
// while one with wrong credentials also gets error="invalid_token". The wrong token has the same
// 40 characters in length as the right one, so a check of length alone would not pass.
TEST_F(ReadSide, EveryReadPathWantsTheBearerToken) {
  start(false);
  struct tokenCase {
    const char* what;
    std::optional<std::string> authorization;
    int status;
    const char* challenge;
  };
  const tokenCase cases[] = {
      {"no token", std::nullopt, 401, "Bearer realm=\"ram-tormel-collector\""},
      {"a wrong token", "Bearer " + std::string(40, 'X'), 401,
       "Bearer realm=\"ram-tormel-collector\", error=\"invalid_token\""},
      {"the token cut short", "Bearer " + kToken.substr(0, 39), 401,
       "Bearer realm=\"ram-tormel-collector\", error=\"invalid_token\""},
      {"the token and more", "Bearer " + kToken + "T", 401,
       "Bearer realm=\"ram-tormel-collector\", error=\"invalid_token\""},
      {"another scheme", "Basic " + kToken, 401,
       "Bearer realm=\"ram-tormel-collector\", error=\"invalid_token\""},
      {"the scheme alone", std::string("Bearer"), 401,
       "Bearer realm=\"ram-tormel-collector\", error=\"invalid_token\""},
      {"the right token", "Bearer " + kToken, 200, nullptr},
      {"the scheme in small letters", "bearer  " + kToken, 200, nullptr},
  };
  for (const char* path : kReadPaths) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.what);
      auto answer = get(path, c.authorization);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.status) << answer->body;
      if (c.challenge != nullptr) {
        EXPECT_EQ(answer->headerOr("WWW-Authenticate"), c.challenge);
        // A refusal must not leak figures: the days in the store begin with 2027-01, so that text
        // in a 401 body would mean data got out.
        EXPECT_EQ(answer->body.find("2027-01"), std::string::npos) << answer->body;
      }
    }
  }
}

TEST_F(ReadSide, APublicSummaryNeedsNoToken) {
  start(true);
  for (const char* path : kReadPaths) {
    auto answer = get(path, std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << path;
  }
  // Paths match whole: with a trailing slash this is another path, and it gets 404 even though the
  // summary is public.
  auto elsewhere = get("/api/summary/", std::nullopt);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 404);
}

TEST_F(ReadSide, EachRouteAnswersItsTypeAndTheSpanAskedFor) {
  start(false);
  auto json = get("/api/summary?days=2");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(json->headerOr("Content-Type"), "application/json");
  EXPECT_EQ(json->headerOr("Cache-Control"), "no-store");
  const auto document = nlohmann::json::parse(json->body);
  ASSERT_EQ(document["days"].size(), 2u);
  EXPECT_EQ(document["days"][0]["devices"], 9);
  // 6 and 3 devices: one group, never the 3 alone.
  EXPECT_EQ(document["days"][0]["total_buckets"].size(), 1u);
  EXPECT_EQ(document["days"][0]["total_buckets"][0]["devices"], 9);
  // The store does hold percentiles for this day, but with 2 devices they are withheld, as null
  // here and as empty fields in the CSV below.
  EXPECT_TRUE(document["days"][1]["percentiles"].is_null());
  // Two days ending on the clock's day, 2027-01-04, start on 2027-01-03, and one query covers them
  // both.
  EXPECT_EQ(store_->asked(), std::vector<std::string>{"2027-01-03..2027-01-04"});

  auto csv = get("/api/summary.csv?days=1");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->headerOr("Content-Type"), "text/csv; charset=utf-8; header=present");
  EXPECT_EQ(csv->body,
            "day,devices,p10,p50,p90,total_buckets,ratio_buckets\r\n2027-01-04,2,,,,,\r\n");

  // Parameters other than days are ignored, not refused.
  auto page = get("/?days=30&unrelated=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->headerOr("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->headerOr("Content-Security-Policy"), pageSecurityPolicy());
  EXPECT_NE(page->body.find("<svg id=\"devices-plot\""), std::string::npos);

  auto metrics = get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->headerOr("Content-Type"), kMetricsContentType);
  EXPECT_NE(metrics->body.find("ram_tormel_collector_fleet_devices_active{window=\"1h\"} 4\n"),
            std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("ram_tormel_collector_fleet_devices_active{window=\"24h\"} 9\n"),
            std::string::npos);
  EXPECT_NE(metrics->body.find("ram_tormel_collector_reports_total{outcome=\"accepted\"} 3\n"),
            std::string::npos);
  EXPECT_NE(metrics->body.find("ram_tormel_collector_database_up 1\n"), std::string::npos);
}

// Covers both sides of the range (0 and 367 lie just outside 1 to 366), a missing value, a
// repeated key even when both values agree, and forms that are not plain digits. "%37" is an
// encoded 7 and is refused, so the value is not percent-decoded.
TEST_F(ReadSide, ABadSpanIsRefusedBeforeAnyQuery) {
  start(false);
  for (const char* query : {"?days=0", "?days=367", "?days=", "?days", "?days=7&days=7",
                            "?days=%37", "?days=-3", "?days=1.5"}) {
    SCOPED_TRACE(query);
    auto answer = get(std::string("/api/summary") + query);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_NE(answer->body.find("days"), std::string::npos) << answer->body;
  }
  EXPECT_EQ(store_->queries(), 0);
}

TEST_F(ReadSide, AHeadIsTheGetWithoutItsBody) {
  start(false);
  auto got = get("/api/summary");
  ASSERT_TRUE(got);
  auto head =
      exchange(server_->port(),
               buildRequest("HEAD", "/api/summary", {{"Authorization", "Bearer " + kToken}}), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // The length still describes the body a GET would carry, so the HEAD answer has to be rendered
  // in full before its body is dropped.
  EXPECT_EQ(head->headerOr("Content-Length"), std::to_string(got->body.size()));
}

TEST_F(ReadSide, ViewsAreKeptForAWhileSoRepeatedReadsQueryOnce) {
  start(false);
  ASSERT_EQ(get("/api/summary")->status, 200);
  ASSERT_EQ(get("/")->status, 200);
  ASSERT_EQ(get("/api/summary.csv")->status, 200);
  ASSERT_EQ(get("/metrics")->status, 200);
  // The default span serves the page, the JSON, the CSV and /metrics.
  EXPECT_EQ(store_->queries(), 1);
  // Views are kept per number of days: a 7-day span is not cut out of the cached 30-day one but
  // costs a query of its own.
  ASSERT_EQ(get("/api/summary?days=7")->status, 200);
  EXPECT_EQ(store_->queries(), 2);
}

TEST_F(ReadSide, ADatabaseDownIs503WithRetryAfterAndMetricsSaySo) {
  start(false);
  // Set before the first read, so no view made earlier can stand in for the failed query.
  store_->setDown(true);
  for (const char* path : {"/", "/api/summary", "/api/summary.csv"}) {
    SCOPED_TRACE(path);
    auto answer = get(path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->headerOr("Retry-After"), "5");
  }
  auto metrics = get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("ram_tormel_collector_database_up 0\n"), std::string::npos);
  // With the database down the fleet gauges are left out, since a 0 would read as no active
  // devices. The collector's own counters still appear.
  EXPECT_EQ(metrics->body.find("fleet_devices_active"), std::string::npos);
  EXPECT_NE(metrics->body.find("ram_tormel_collector_reports_total{outcome=\"accepted\"} 3\n"),
            std::string::npos);
  // A failure is not kept: the database's return shows at the next read.
  store_->setDown(false);
  EXPECT_EQ(get("/api/summary")->status, 200);
}

// Every request its own query: the I/O threads and the read thread meet
// at the queue and the cache all the time.
class ReadSideConcurrency : public ReadSide {};

// With a lifetime of 0 a view goes stale at once, which keeps the store busy: 8 readers times 20
// requests make 160, and at least 80 queries are expected. Each reader waits for its answer before
// asking again, so at most 8 requests are under way, far below the 256 that may wait before a 503.
TEST_F(ReadSideConcurrency, ManyReadersAtOnceEachGetTheirAnswer) {
  start(false, std::chrono::milliseconds(0));
  constexpr int kReaders = 8;
  constexpr int kEach = 20;
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; i < kEach; ++i) {
        // Readers start on different paths and mix spans. Reader 1 at i = 1 asks for kReadPaths[2]
        // with days=2, while every i divisible by 3 uses the default span.
        const std::string path = std::string(kReadPaths[(r + i) % 4]) +
                                 (i % 3 == 0 ? "" : "?days=" + std::to_string(1 + i % 5));
        auto answer = get(path.starts_with("/metrics") ? "/metrics" : path);
        if (answer && answer->status == 200) {
          ++answered;
        }
      }
    });
  }
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(answered.load(), kReaders * kEach);
  EXPECT_GE(store_->queries(), kReaders * kEach / 2);
}

// The test thread itself calls handle() and later releases the query, so a handle() that waited
// for the store would hang here and never reach release().
TEST(ReadSideHandler, ReturnsBeforeTheQueryAndAnswersWhenItEnds) {
  auto store = std::make_unique<aggregateStore>();
  aggregateStore& held = *store;
  held.hold();
  readToken token;
  readSideOptions options;
  options.publicSummary = true;
  options.now = [] { return kNoon; };
  readSide reader(std::move(store), token, options);
  std::promise<answer> answered;
  requestInfo request;
  request.method = "GET";
  request.target = "/api/summary";
  // handle() comes back while the query is held: it never waits on it.
  reader.handle(request, [&answered](answer made) { answered.set_value(std::move(made)); });
  auto future = answered.get_future();
  // One query counted while the store is held shows that the read thread is inside it and the
  // answer cannot have been made yet.
  ASSERT_TRUE(tormel::testing::eventually([&] { return held.queries() == 1; }));
  held.release();
  EXPECT_EQ(future.get().status, 200);
}

// The cases sit on the edges of the rules. A final newline does not count towards the length, so
// 31 characters and a newline are still too few. Only one newline is dropped, so the second of two
// is refused as a control character.
TEST(ReadToken, AFileHoldsOneLineOfAtLeast32PrintableCharacters) {
  struct fileCase {
    const char* what;
    std::string content;
    bool ok;
  };
  const fileCase cases[] = {
      {"32 characters", std::string(32, 'a'), true},
      {"with a final newline", std::string(32, 'a') + "\n", true},
      {"every printable character",
       std::string("!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`{|}~"), true},
      {"the longest", std::string(kMaximumTokenLength, 'z'), true},
      {"31 characters", std::string(31, 'a'), false},
      {"31 and a newline", std::string(31, 'a') + "\n", false},
      {"empty", "", false},
      {"two final newlines", std::string(32, 'a') + "\n\n", false},
      {"a carriage return", std::string(32, 'a') + "\r\n", false},
      {"a space inside", std::string(16, 'a') + " " + std::string(16, 'a'), false},
      {"a tab", std::string(32, 'a') + "\t", false},
      {"a second line", std::string(32, 'a') + "\n" + std::string(32, 'b'), false},
      {"a byte past ASCII", std::string(32, 'a') + "\xc3\xa9", false},
      {"a NUL", std::string(32, 'a') + std::string(1, '\0'), false},
      {"too long", std::string(kMaximumTokenLength + 1, 'z'), false},
  };
  tormel::testing::tempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "token";
    tormel::testing::writeFile(path, c.content, 0600);
    auto token = readTokenFile(path);
    EXPECT_EQ(token.ok(), c.ok);
    if (token.ok()) {
      // Without a newline find() returns npos and substr() takes the whole content, so one
      // expression covers both accepted forms.
      EXPECT_EQ(*token, c.content.substr(0, c.content.find('\n')));
    } else {
      // The reason names the file, never what it holds.
      EXPECT_NE(token.error().text.find(path), std::string::npos) << token.error().text;
      // Empty content must be skipped, as an empty string is found in any text and the check would
      // fail.
      if (c.content.size() >= 8) {
        EXPECT_EQ(token.error().text.find(c.content.substr(0, 8)), std::string::npos);
      }
    }
  }
  auto missing = readTokenFile(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text.find(dir / "none"), std::string::npos) << missing.error().text;
}

// Blanks around the token are trimmed and a tab separates as well as a space, but some blank must
// follow the scheme. Text after the token counts as part of it and so spoils the match.
TEST(ReadToken, AdmitsOnlyTheTokenInForce) {
  readToken token;
  EXPECT_FALSE(token.admits("Bearer " + kToken)) << "nothing is admitted before a token is set";
  token.set(kToken);
  EXPECT_TRUE(token.admits("Bearer " + kToken));
  EXPECT_TRUE(token.admits("BEARER\t" + kToken + " "));
  EXPECT_FALSE(token.admits(std::nullopt));
  EXPECT_FALSE(token.admits("Bearer" + kToken));
  EXPECT_FALSE(token.admits("Bearer " + kToken + " x"));
  // Replacing the token takes effect at once, and the old one has no period of grace.
  token.set(std::string(40, 'N'));
  EXPECT_FALSE(token.admits("Bearer " + kToken));
  EXPECT_TRUE(token.admits("Bearer " + std::string(40, 'N')));
}

}  // namespace
}  // namespace tormel::collector
