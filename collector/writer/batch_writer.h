#pragma once

// The one writer of a process. Connections hand it their decoded reports
// from any thread; a thread of its own gathers the reports of all of them
// into batches and writes each batch in one transaction of the store
// (group commit), so that a flood costs one commit per batch instead of one
// per report. Every report is answered after its batch has committed or
// failed: "stored" or "duplicate" only when the transaction committed.
//
// A batch closes at maxBatch reports, batchWindow after its first report
// arrived, or once no report has arrived for quietGap, whichever comes
// first: a batch that waits while nothing more comes only holds back the
// answers in it, and clients that each wait for their answer before they
// send again (an agent does) would otherwise see every report wait out the
// whole window. While a commit is under way the
// next batch gathers, so a slow database is met with larger batches, and
// fewer commits for the same reports.
//
// A failed batch is answered "unavailable" at once and not tried again
// here: the agent tries again on its own schedule, and a repeat is stored
// once, so holding the reports for another attempt would only keep their
// connections and memory while the database is away. The next batch is the
// next attempt, so ingest resumes with the first batch after the database
// returns.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "report/report.h"
#include "store/store.h"
#include "writer/histogram.h"

namespace tormel::collector {

enum class writeOutcome {
  stored,
  duplicate,
  // Not stored now; the client may send it again after retryAfter (503).
  unavailable,
  // The database refuses this report itself; sending it again cannot help.
  rejected,
};

struct writeAnswer {
  writeOutcome outcome = writeOutcome::unavailable;
  // Set for unavailable only: the Retry-After of the answer.
  std::chrono::seconds retryAfter{0};

  bool operator==(const writeAnswer&) const = default;
};

struct writerOptions {
  std::size_t maxBatch = 1000;
  std::chrono::microseconds batchWindow = std::chrono::milliseconds(5);
  std::chrono::microseconds quietGap{200};
  // Reports submitted and not yet answered, in the queue or in the batch
  // being written; past it submit answers unavailable at once. About 300
  // bytes each.
  std::size_t maxWaiting = 10000;
  // Retry-After when maxWaiting reports wait already.
  std::chrono::seconds retryAfterBusy{1};
  // Retry-After when the store failed, or the writer is stopping.
  std::chrono::seconds retryAfterUnavailable{5};
  // How many transactions beyond the batch's own may go into setting apart
  // the reports a database refuses: one hostile report must not cost the
  // other reports of its batch their place, nor the writer unbounded time.
  // Those left when the allowance is spent are answered unavailable.
  std::size_t isolationCommits = 32;
  // Sorts the store's errors: unavailable (every report of the batch is
  // answered so), or rejected (the writer sets apart the reports the
  // database refuses, within isolationCommits more transactions). Without
  // it, the store's own failureOf.
  std::function<storeFailure(const Error&)> classify;
};

// What the writer has done since it started, for /metrics and the log.
struct writerCounters {
  // Reports by their answer.
  std::uint64_t stored = 0;
  std::uint64_t duplicate = 0;
  std::uint64_t unavailable = 0;
  std::uint64_t rejected = 0;
  // Of unavailable: those answered at once because maxWaiting were waiting,
  // and those submitted while the writer was stopping.
  std::uint64_t unavailableBusy = 0;
  std::uint64_t unavailableStopping = 0;
  // Transactions of the store that committed, and those that failed.
  std::uint64_t commits = 0;
  std::uint64_t failedCommits = 0;
  // Reports submitted and not yet answered, now.
  std::size_t waiting = 0;
  // False from a failed transaction of an unavailable database until the
  // next commit; true before the first transaction.
  bool databaseUp = true;
  // The store's newest error, empty before the first.
  std::string lastStoreError;
  // Reports per batch as the batch closed, and seconds per committed
  // transaction.
  histogramSnapshot batchSize;
  histogramSnapshot commitSeconds;
};

class batchWriter {
 public:
  // Called once per report with its answer: on the writer's thread after
  // the batch, or on the submitting thread before submit returns when the
  // report is answered at once. It must not block (the next batch waits for
  // it) and must not call stop().
  using completion = std::function<void(writeAnswer)>;

  // The store must outlive the writer; only the writer writes to it.
  explicit batchWriter(reportStore& store, writerOptions options = {});
  // Stops as stop() does.
  ~batchWriter();
  batchWriter(const batchWriter&) = delete;
  batchWriter& operator=(const batchWriter&) = delete;

  // From any thread.
  void submit(ramReport report, completion done);

  // Writes what waits in batches and answers each report, refuses what is
  // submitted from now on, and returns when the writer's thread has ended.
  // From any thread but the writer's own, any number of times.
  void stop();

  // A consistent copy, from any thread.
  writerCounters counters() const;

 private:
  struct pending {
    pending(ramReport&& taken, completion&& answer, std::chrono::steady_clock::time_point at)
        : report(std::move(taken)), done(std::move(answer)), submittedAt(at) {}

    ramReport report;
    completion done;
    std::chrono::steady_clock::time_point submittedAt;
  };

  // Queues the report, or leaves both arguments as they were when it
  // cannot. Under mu_.
  bool enqueue(ramReport& report, completion& done);
  void run();
  void writeBatch(std::vector<pending> batch);
  // Writes the batch in one transaction, and when the database refuses
  // some of its data, sets those reports apart in halves of halves while
  // the allowance lasts.
  void commitBatch(std::span<const ramReport> reports, std::span<writeAnswer> answers);
  // One transaction: fills the answers unless the database refused the
  // data, which it answers; nothing when it committed.
  std::optional<storeFailure> commitPart(std::span<const ramReport> reports,
                                         std::span<writeAnswer> answers);
  void answerAll(std::span<writeAnswer> answers, writeAnswer answer);
  storeFailure classify(const Error& error) const;

  reportStore& store_;
  const writerOptions options_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<pending> queue_;
  bool stopping_ = false;
  writerCounters counters_;
  histogram batchSize_;
  histogram commitSeconds_;

  std::once_flag joined_;
  std::thread thread_;
};

}  // namespace tormel::collector
