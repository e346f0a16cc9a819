#include "writer/batch_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "timing.h"

namespace tormel::collector {
namespace {

using namespace std::chrono_literals;

// Longer than any batch could take on a loaded machine under a sanitizer:
// only a writer that lost a report waits this long.
constexpr auto kGenerous = 60s;

ramReport reportOf(std::size_t n) {
  ramReport report;
  report.deviceId = fmt::format("{:032x}", n);
  report.totalBytes = 8ULL << 30;
  report.availableBytes = 3ULL << 30;
  report.reportedAt = "2026-01-02T03:04:05Z";
  report.reportedAtSeconds = 1767323045;
  return report;
}

// A store in memory that counts its transactions, can hold one until the
// test lets it go, fail every transaction, refuse chosen devices (the whole
// transaction fails, as a constraint would) or miscount its outcomes.
class fakeStore : public reportStore {
 public:
  Result<std::vector<insertOutcome>> insertBatch(std::span<const ramReport> reports) override {
    std::unique_lock lock(mu_);
    batchSizes_.push_back(reports.size());
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return held_ == 0 || entered_ > held_; });
    if (failing_) {
      return makeError(failure_);
    }
    for (const auto& each : reports) {
      if (refused_.count(each.deviceId) != 0) {
        return makeError("CHECK constraint failed: refused");
      }
    }
    std::vector<insertOutcome> outcomes;
    std::set<std::pair<std::string, std::string>> added;
    for (const auto& each : reports) {
      const auto key = std::make_pair(each.deviceId, each.reportedAt);
      const bool fresh = stored_.count(key) == 0 && added.insert(key).second;
      outcomes.push_back(fresh ? insertOutcome::stored : insertOutcome::duplicate);
    }
    if (miscount_) {
      outcomes.pop_back();
      return outcomes;
    }
    stored_.insert(added.begin(), added.end());
    if (slowness_ > 0us) {
      lock.unlock();
      std::this_thread::sleep_for(slowness_);
    }
    return outcomes;
  }

  Result<storeDescription> describe() override {
    storeDescription description;
    description.kind = "fake";
    description.schemaVersion = 1;
    return description;
  }
  Status rollUp(std::string_view) override { return unavailableError("not in this fake"); }
  Result<pruneResult> prune(std::string_view) override {
    return unavailableError("not in this fake");
  }
  Result<std::vector<dayAggregates>> readAggregates(std::string_view, std::string_view) override {
    return unavailableError("not in this fake");
  }
  Result<std::uint64_t> devicesSince(std::int64_t) override {
    return unavailableError("not in this fake");
  }

  // Transactions up to the n-th (counting from 1) wait in the store until
  // release(); hold(0) holds none.
  void hold(std::size_t n) {
    std::lock_guard lock(mu_);
    held_ = n;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = 0;
    changed_.notify_all();
  }
  // Whether n transactions have begun, within a generous bound.
  bool waitEntered(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kGenerous, [&] { return entered_ >= n; });
  }

  void setFailing(bool failing, std::string failure = "database is locked") {
    std::lock_guard lock(mu_);
    failing_ = failing;
    failure_ = std::move(failure);
  }
  void refuse(const std::string& deviceId) {
    std::lock_guard lock(mu_);
    refused_.insert(deviceId);
  }
  void setMiscount(bool miscount) {
    std::lock_guard lock(mu_);
    miscount_ = miscount;
  }
  void setSlowness(std::chrono::microseconds slowness) {
    std::lock_guard lock(mu_);
    slowness_ = slowness;
  }

  std::vector<std::size_t> batchSizes() const {
    std::lock_guard lock(mu_);
    return batchSizes_;
  }
  bool holds(const ramReport& report) const {
    std::lock_guard lock(mu_);
    return stored_.count({report.deviceId, report.reportedAt}) != 0;
  }
  std::size_t rows() const {
    std::lock_guard lock(mu_);
    return stored_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::size_t> batchSizes_;
  std::size_t entered_ = 0;
  std::size_t held_ = 0;
  bool failing_ = false;
  std::string failure_;
  bool miscount_ = false;
  std::chrono::microseconds slowness_{0};
  std::set<std::string> refused_;
  std::set<std::pair<std::string, std::string>> stored_;
};

// The answers of numbered reports, each of which must come exactly once.
class answerBook {
 public:
  batchWriter::completion of(std::size_t n) {
    return [this, n](writeAnswer answer) {
      std::lock_guard lock(mu_);
      ++times_[n];
      answers_[n] = answer;
      changed_.notify_all();
    };
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kGenerous, [&] { return answers_.size() >= count; });
  }
  std::map<std::size_t, writeAnswer> answers() const {
    std::lock_guard lock(mu_);
    return answers_;
  }
  // Whether no report was answered twice.
  bool eachOnce() const {
    std::lock_guard lock(mu_);
    return std::all_of(times_.begin(), times_.end(),
                       [](const auto& each) { return each.second == 1; });
  }
  std::size_t count(writeOutcome outcome) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(answers_.begin(), answers_.end(),
                      [&](const auto& each) { return each.second.outcome == outcome; }));
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::size_t, int> times_;
  std::map<std::size_t, writeAnswer> answers_;
};

// Holds the writer's first transaction in the store with report n alone,
// so that what is submitted next waits as it would behind a slow commit
// and forms the next batch once the test calls store.release().
bool holdFirstCommit(fakeStore& store, batchWriter& writer, answerBook& book, std::size_t n) {
  store.hold(1);
  writer.submit(reportOf(n), book.of(n));
  return store.waitEntered(1);
}

// Submits reports first up to (not including) end, each answered into book.
void submitEach(batchWriter& writer, answerBook& book, std::size_t first, std::size_t end) {
  for (std::size_t n = first; n < end; ++n) {
    writer.submit(reportOf(n), book.of(n));
  }
}

const writeAnswer kStored{writeOutcome::stored, 0s};
const writeAnswer kDuplicate{writeOutcome::duplicate, 0s};
const writeAnswer kRejected{writeOutcome::rejected, 0s};

std::size_t sum(const std::vector<std::size_t>& sizes) {
  std::size_t total = 0;
  for (const auto each : sizes) {
    total += each;
  }
  return total;
}

TEST(BatchWriter, LoneReportIsStoredOnceItsWindowCloses) {
  fakeStore store;
  batchWriter writer(store);
  answerBook book;
  writer.submit(reportOf(1), book.of(1));
  ASSERT_TRUE(book.waitFor(1));
  EXPECT_EQ(book.answers().at(1), kStored);
  EXPECT_TRUE(store.holds(reportOf(1)));
  EXPECT_EQ(store.batchSizes(), std::vector<std::size_t>{1});
}

// A client that waits for its answer before it sends again gains nothing
// from a window held open while nothing comes: the batch closes once the
// reports stop, here long before a window that would outlast the test.
TEST(BatchWriter, ABatchClosesOnceNoMoreReportsComeAndNotAtTheEndOfItsWindow) {
  fakeStore store;
  writerOptions options;
  options.batchWindow = std::chrono::hours(1);
  batchWriter writer(store, options);
  answerBook book;
  for (std::size_t round = 0; round < 3; ++round) {
    writer.submit(reportOf(static_cast<int>(round)), book.of(round));
    ASSERT_TRUE(book.waitFor(round + 1)) << "round " << round;
  }
  EXPECT_EQ(store.batchSizes(), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(book.count(writeOutcome::stored), 3u);
}

TEST(BatchWriter, RepeatsAreAnsweredDuplicateWithinABatchAndAcrossBatches) {
  fakeStore store;
  batchWriter writer(store);
  answerBook book;
  ASSERT_TRUE(holdFirstCommit(store, writer, book, 0));
  // Two of the same in the batch after the first, and the first again.
  writer.submit(reportOf(2), book.of(1));
  writer.submit(reportOf(2), book.of(2));
  writer.submit(reportOf(0), book.of(3));
  store.release();
  ASSERT_TRUE(book.waitFor(4));
  const auto answers = book.answers();
  EXPECT_EQ(answers.at(0), kStored);
  EXPECT_EQ(answers.at(1), kStored);
  EXPECT_EQ(answers.at(2), kDuplicate);
  EXPECT_EQ(answers.at(3), kDuplicate);
  EXPECT_EQ(store.rows(), 2u);
  const auto counters = writer.counters();
  EXPECT_EQ(counters.stored, 2u);
  EXPECT_EQ(counters.duplicate, 2u);
}

// While a commit is held, what arrives waits for the next batch; the
// batches that follow are as large as the limit allows and no larger.
TEST(BatchWriter, SlowCommitMakesBatchesGrowUpToTheLimit) {
  struct sizing {
    std::size_t maxBatch;
    std::size_t waiting;
    std::vector<std::size_t> batches;
  };
  const sizing cases[] = {
      {1000, 500, {1, 500}},
      {1000, 2500, {1, 1000, 1000, 500}},
      {1000, 1000, {1, 1000}},
      {7, 15, {1, 7, 7, 1}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(fmt::format("{} waiting, batches of {}", each.waiting, each.maxBatch));
    fakeStore store;
    writerOptions options;
    options.maxBatch = each.maxBatch;
    batchWriter writer(store, options);
    answerBook book;
    ASSERT_TRUE(holdFirstCommit(store, writer, book, 0));
    submitEach(writer, book, 1, each.waiting + 1);
    store.release();
    ASSERT_TRUE(book.waitFor(each.waiting + 1));
    EXPECT_EQ(store.batchSizes(), each.batches);
    EXPECT_EQ(book.count(writeOutcome::stored), each.waiting + 1);
    const auto counters = writer.counters();
    EXPECT_EQ(counters.batchSize.count, each.batches.size());
    EXPECT_EQ(counters.batchSize.sum, static_cast<double>(each.waiting + 1));
    EXPECT_EQ(counters.commits, each.batches.size());
    EXPECT_EQ(counters.commitSeconds.count, each.batches.size());
  }
}

TEST(BatchWriter, FailedBatchAnswersEveryReportUnavailableAndTheNextBatchIsStored) {
  fakeStore store;
  store.setFailing(true);
  writerOptions options;
  options.retryAfterUnavailable = 7s;
  batchWriter writer(store, options);
  answerBook book;
  ASSERT_TRUE(holdFirstCommit(store, writer, book, 0));
  submitEach(writer, book, 1, 21);
  store.release();
  ASSERT_TRUE(book.waitFor(21));
  const writeAnswer unavailable{writeOutcome::unavailable, 7s};
  for (const auto& [n, answer] : book.answers()) {
    EXPECT_EQ(answer, unavailable) << n;
  }
  EXPECT_EQ(store.rows(), 0u);
  auto counters = writer.counters();
  EXPECT_FALSE(counters.databaseUp);
  EXPECT_EQ(counters.lastStoreError, "database is locked");
  EXPECT_EQ(counters.failedCommits, 2u);
  EXPECT_EQ(counters.commits, 0u);
  EXPECT_EQ(counters.unavailable, 21u);
  EXPECT_EQ(counters.commitSeconds.count, 0u);

  // The database is back: the very next batch is stored, with no restart.
  store.setFailing(false);
  writer.submit(reportOf(0), book.of(100));
  ASSERT_TRUE(book.waitFor(22));
  EXPECT_EQ(book.answers().at(100), kStored);
  EXPECT_TRUE(store.holds(reportOf(0)));
  counters = writer.counters();
  EXPECT_TRUE(counters.databaseUp);
  EXPECT_EQ(counters.commits, 1u);
  EXPECT_EQ(counters.stored, 1u);
  EXPECT_TRUE(book.eachOnce());
}

TEST(BatchWriter, TheStoresLastErrorIsKeptCut) {
  fakeStore store;
  store.setFailing(true, std::string(100000, 'e'));
  batchWriter writer(store);
  answerBook book;
  writer.submit(reportOf(0), book.of(0));
  ASSERT_TRUE(book.waitFor(1));
  EXPECT_EQ(writer.counters().lastStoreError, std::string(256, 'e') + "\u2026");
}

TEST(BatchWriter, MiscountedOutcomesAreAnsweredUnavailableNeverStored) {
  fakeStore store;
  store.setMiscount(true);
  batchWriter writer(store);
  answerBook book;
  ASSERT_TRUE(holdFirstCommit(store, writer, book, 0));
  writer.submit(reportOf(1), book.of(1));
  writer.submit(reportOf(2), book.of(2));
  store.release();
  ASSERT_TRUE(book.waitFor(3));
  EXPECT_EQ(book.count(writeOutcome::unavailable), 3u);
  const auto counters = writer.counters();
  EXPECT_EQ(counters.failedCommits, 2u);
  EXPECT_EQ(counters.lastStoreError, "the store answered 1 outcomes for a batch of 2 reports");
}

// A database that refuses some reports themselves fails their whole
// transaction; the writer sets them apart so that the rest of their batch
// is stored, within its allowance of transactions.
TEST(BatchWriter, RefusedReportsAreSetApartAndTheRestOfTheirBatchStored) {
  struct refusal {
    const char* name;
    std::size_t batch;
    std::set<std::size_t> refused;
    std::size_t allowance;
    std::size_t stored;  // the others are answered unavailable or rejected
    bool isolated;       // every refused one answered rejected
  };
  const refusal cases[] = {
      {"one in a thousand", 1000, {417}, 32, 999, true},
      {"first and last", 64, {0, 63}, 32, 62, true},
      {"every one", 8, {0, 1, 2, 3, 4, 5, 6, 7}, 32, 0, true},
      {"alone", 1, {0}, 0, 0, true},
      {"no allowance", 10, {3}, 0, 0, false},
      // Halves that commit are written before the halves of the refused
      // half: 50, 25, 13 and 6 are stored before the allowance runs out.
      {"small allowance", 100, {0}, 8, 94, false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    fakeStore store;
    for (const auto n : each.refused) {
      store.refuse(reportOf(n).deviceId);
    }
    writerOptions options;
    options.isolationCommits = each.allowance;
    options.classify = [](const Error& error) {
      return error.text.find("CHECK constraint") != std::string::npos ? storeFailure::rejected
                                                                      : storeFailure::unavailable;
    };
    batchWriter writer(store, options);
    answerBook book;
    // A first batch of one, held, so that the case's reports make one batch.
    ASSERT_TRUE(holdFirstCommit(store, writer, book, 100000));
    submitEach(writer, book, 0, each.batch);
    store.release();
    ASSERT_TRUE(book.waitFor(each.batch + 1));
    const auto answers = book.answers();
    std::size_t stored = 0;
    for (std::size_t n = 0; n < each.batch; ++n) {
      const auto& answer = answers.at(n);
      if (answer.outcome == writeOutcome::stored) {
        ++stored;
        EXPECT_TRUE(store.holds(reportOf(n))) << n;
        EXPECT_EQ(each.refused.count(n), 0u) << n;
      } else {
        EXPECT_FALSE(store.holds(reportOf(n))) << n;
      }
      if (answer.outcome == writeOutcome::rejected) {
        EXPECT_EQ(each.refused.count(n), 1u) << n;
      }
    }
    EXPECT_EQ(stored, each.stored);
    // The batch's own transaction and at most the allowance beyond it.
    EXPECT_LE(store.batchSizes().size(), 2 + each.allowance);
    // A refusal is an answer of the database: it is up.
    EXPECT_TRUE(writer.counters().databaseUp);
    if (each.isolated) {
      for (const auto n : each.refused) {
        EXPECT_EQ(answers.at(n), kRejected) << n;
      }
    }
  }
}

TEST(BatchWriter, PastTheBoundSubmitAnswersUnavailableAtOnce) {
  fakeStore store;
  writerOptions options;
  options.maxWaiting = 10;
  options.retryAfterBusy = 2s;
  batchWriter writer(store, options);
  answerBook book;
  ASSERT_TRUE(holdFirstCommit(store, writer, book, 0));
  // The held one and nine more fill the bound.
  submitEach(writer, book, 1, 10);
  EXPECT_EQ(writer.counters().waiting, 10u);
  for (std::size_t n = 10; n < 15; ++n) {
    bool answered = false;
    writer.submit(reportOf(n), [&](writeAnswer answer) {
      answered = true;
      EXPECT_EQ(answer, (writeAnswer{writeOutcome::unavailable, 2s}));
    });
    // Answered before submit returned.
    EXPECT_TRUE(answered) << n;
  }
  auto counters = writer.counters();
  EXPECT_EQ(counters.unavailable, 5u);
  EXPECT_EQ(counters.unavailableBusy, 5u);
  store.release();
  ASSERT_TRUE(book.waitFor(10));
  EXPECT_EQ(book.count(writeOutcome::stored), 10u);
  for (std::size_t n = 10; n < 15; ++n) {
    EXPECT_FALSE(store.holds(reportOf(n))) << n;
  }
  // Answered reports no longer count against the bound.
  writer.submit(reportOf(20), book.of(20));
  ASSERT_TRUE(book.waitFor(11));
  EXPECT_EQ(book.answers().at(20), kStored);
  EXPECT_EQ(writer.counters().waiting, 0u);
}

TEST(BatchWriter, StopWritesWhatWaitsWithoutWaitingForTheWindow) {
  fakeStore store;
  writerOptions options;
  // A window and a quiet gap no test outlives: only stop() can close this
  // batch.
  options.batchWindow = std::chrono::hours(1);
  options.quietGap = std::chrono::hours(1);
  batchWriter writer(store, options);
  answerBook book;
  submitEach(writer, book, 0, 3);
  writer.stop();
  EXPECT_EQ(book.answers().size(), 3u);
  EXPECT_EQ(book.count(writeOutcome::stored), 3u);
  EXPECT_EQ(store.batchSizes(), std::vector<std::size_t>{3});
}

TEST(BatchWriter, StopAnswersEveryWaitingReportThenRefusesNewOnes) {
  fakeStore store;
  writerOptions options;
  options.retryAfterUnavailable = 9s;
  batchWriter writer(store, options);
  answerBook book;
  ASSERT_TRUE(holdFirstCommit(store, writer, book, 0));
  submitEach(writer, book, 1, 2501);
  std::thread stopping([&] { writer.stop(); });
  // stop() has begun once a probe is answered unavailable before submit
  // returns; probes taken before that are written like the others.
  answerBook probes;
  std::size_t probe = 10000;
  ASSERT_TRUE(testing::eventually(
      [&] {
        writer.submit(reportOf(probe), probes.of(probe));
        const auto answers = probes.answers();
        const auto answer = answers.find(probe++);
        return answer != answers.end() &&
               answer->second == writeAnswer{writeOutcome::unavailable, 9s};
      },
      kGenerous));
  store.release();
  stopping.join();
  const std::size_t probesTaken = probe - 10000 - 1;
  EXPECT_EQ(book.answers().size(), 2501u);
  EXPECT_EQ(book.count(writeOutcome::stored), 2501u);
  EXPECT_TRUE(book.eachOnce());
  EXPECT_EQ(probes.answers().size(), probesTaken + 1);
  EXPECT_EQ(probes.count(writeOutcome::stored), probesTaken);
  EXPECT_EQ(sum(store.batchSizes()), 2501u + probesTaken);
  EXPECT_FALSE(store.holds(reportOf(probe - 1)));
  const auto counters = writer.counters();
  EXPECT_EQ(counters.waiting, 0u);
  EXPECT_GE(counters.unavailableStopping, 1u);
  // A second stop, and the destructor's, find nothing to do.
  writer.stop();
}

TEST(BatchWriter, StopWhileTheDatabaseIsDownAnswersEveryReportUnavailable) {
  fakeStore store;
  store.setFailing(true);
  answerBook book;
  {
    writerOptions options;
    // Only the batch limit and the stop close these batches, however slowly
    // the reports come (under an emulator, say).
    options.batchWindow = std::chrono::hours(1);
    options.quietGap = std::chrono::hours(1);
    batchWriter writer(store, options);
    submitEach(writer, book, 0, 1500);
  }
  EXPECT_EQ(book.answers().size(), 1500u);
  EXPECT_EQ(book.count(writeOutcome::unavailable), 1500u);
  EXPECT_EQ(store.batchSizes(), (std::vector<std::size_t>{1000, 500}));
}

TEST(BatchWriter, ACompletionThatThrowsLeavesTheWriterRunning) {
  fakeStore store;
  batchWriter writer(store);
  answerBook book;
  writer.submit(reportOf(0), [](writeAnswer) { throw std::runtime_error("connection gone"); });
  writer.submit(reportOf(1), book.of(1));
  ASSERT_TRUE(book.waitFor(1));
  writer.submit(reportOf(2), book.of(2));
  ASSERT_TRUE(book.waitFor(2));
  EXPECT_EQ(book.count(writeOutcome::stored), 2u);
  EXPECT_EQ(store.rows(), 3u);
}

// 64 connections at once: every report answered exactly once, stored, in
// batches of at most the limit, while another thread reads the counters.
TEST(BatchWriterConcurrency, SixtyFourThreadsAreEachAnsweredOnceInBatchesWithinTheLimit) {
  constexpr std::size_t kThreads = 64;
  constexpr std::size_t kEach = 250;
  fakeStore store;
  // A commit that takes a while lets batches fill.
  store.setSlowness(500us);
  writerOptions options;
  options.maxWaiting = kThreads * kEach;
  batchWriter writer(store, options);
  answerBook book;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const auto counters = writer.counters();
      EXPECT_LE(counters.waiting, options.maxWaiting);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> senders;
  for (std::size_t t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (std::size_t i = 0; i < kEach; ++i) {
        const std::size_t n = t * kEach + i;
        writer.submit(reportOf(n), book.of(n));
      }
    });
  }
  for (auto& each : senders) {
    each.join();
  }
  EXPECT_TRUE(book.waitFor(kThreads * kEach));
  done = true;
  reader.join();
  EXPECT_TRUE(book.eachOnce());
  EXPECT_EQ(book.count(writeOutcome::stored), kThreads * kEach);
  const auto sizes = store.batchSizes();
  EXPECT_EQ(sum(sizes), kThreads * kEach);
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 1000u);
  const auto counters = writer.counters();
  EXPECT_EQ(counters.stored, kThreads * kEach);
  EXPECT_EQ(counters.batchSize.count, sizes.size());
  EXPECT_EQ(counters.batchSize.cumulativeCounts.back(), sizes.size());
}

// The database comes and goes while 64 threads submit and the writer is
// stopped at the end: each report is answered once, stored only when in
// the database, and nothing stays waiting.
TEST(BatchWriterConcurrency, FailuresAndStopWhileThreadsSubmitLeaveNoReportUnanswered) {
  constexpr std::size_t kThreads = 64;
  constexpr std::size_t kEach = 100;
  fakeStore store;
  writerOptions options;
  options.maxWaiting = 1000;
  options.maxBatch = 50;
  answerBook book;
  std::atomic<bool> done{false};
  {
    batchWriter writer(store, options);
    std::thread flipper([&] {
      bool failing = false;
      while (!done) {
        failing = !failing;
        store.setFailing(failing);
        std::this_thread::sleep_for(1ms);
      }
      store.setFailing(false);
    });
    std::vector<std::thread> senders;
    for (std::size_t t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (std::size_t i = 0; i < kEach; ++i) {
          const std::size_t n = t * kEach + i;
          writer.submit(reportOf(n), book.of(n));
        }
      });
    }
    // Stops while the senders may still be submitting.
    std::thread stopping([&] { writer.stop(); });
    for (auto& each : senders) {
      each.join();
    }
    stopping.join();
    done = true;
    flipper.join();
    EXPECT_EQ(writer.counters().waiting, 0u);
  }
  EXPECT_EQ(book.answers().size(), kThreads * kEach);
  EXPECT_TRUE(book.eachOnce());
  for (const auto& [n, answer] : book.answers()) {
    if (answer.outcome == writeOutcome::stored) {
      EXPECT_TRUE(store.holds(reportOf(n))) << n;
    } else {
      EXPECT_EQ(answer.outcome, writeOutcome::unavailable) << n;
      EXPECT_FALSE(store.holds(reportOf(n))) << n;
    }
  }
  const auto sizes = store.batchSizes();
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 50u);
}

}  // namespace
}  // namespace tormel::collector
