#include "writer/batch_writer.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace tormel::collector {

namespace {

std::vector<double> batchSizeBounds() {
  return {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
}

std::vector<double> commitSecondsBounds() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// A completion belongs to the caller; whatever it throws must not end the
// writer's thread, which every connection depends on.
void deliver(const batchWriter::completion& done, writeAnswer answer) {
  if (!done) {
    return;
  }
  try {
    done(answer);
  } catch (...) {
  }
}

}  // namespace

batchWriter::batchWriter(reportStore& store, writerOptions options)
    : store_(store),
      options_([&] {
        options.maxBatch = std::max<std::size_t>(options.maxBatch, 1);
        options.maxWaiting = std::max<std::size_t>(options.maxWaiting, 1);
        return std::move(options);
      }()),
      batchSize_(batchSizeBounds()),
      commitSeconds_(commitSecondsBounds()),
      thread_([this] { run(); }) {}

batchWriter::~batchWriter() {
  stop();
}

void batchWriter::submit(ramReport report, completion done) {
  writeAnswer refusal{writeOutcome::unavailable, options_.retryAfterBusy};
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      ++counters_.unavailableStopping;
      refusal.retryAfter = options_.retryAfterUnavailable;
    } else if (counters_.waiting < options_.maxWaiting && enqueue(report, done)) {
      return;
    } else {
      ++counters_.unavailableBusy;
    }
    ++counters_.unavailable;
  }
  deliver(done, refusal);
}

bool batchWriter::enqueue(ramReport& report, completion& done) {
  try {
    // Built in place, after the allocation, so a failure leaves both as
    // they were.
    queue_.emplace_back(std::move(report), std::move(done), std::chrono::steady_clock::now());
  } catch (const std::exception&) {
    // Out of memory: nothing was taken, and the caller answers.
    return false;
  }
  ++counters_.waiting;
  // The writer waits for a first report, or for a full batch.
  if (queue_.size() == 1 || queue_.size() >= options_.maxBatch) {
    wake_.notify_one();
  }
  return true;
}

void batchWriter::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (std::this_thread::get_id() == thread_.get_id()) {
    return;
  }
  std::call_once(joined_, [this] { thread_.join(); });
}

writerCounters batchWriter::counters() const {
  std::lock_guard lock(mu_);
  writerCounters copy = counters_;
  copy.batchSize = batchSize_.snapshot();
  copy.commitSeconds = commitSeconds_.snapshot();
  return copy;
}

void batchWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      return;
    }
    // Stopping writes what waits without waiting for more.
    if (!stopping_) {
      // Arrivals do not wake the writer (a wake-up per report would cost
      // more than the batch saves); it looks again each quiet gap.
      const auto closesAt = queue_.front().submittedAt + options_.batchWindow;
      for (;;) {
        const std::size_t seen = queue_.size();
        const auto lookAgain =
            std::min(closesAt, std::chrono::steady_clock::now() + options_.quietGap);
        const bool full = wake_.wait_until(
            lock, lookAgain, [this] { return stopping_ || queue_.size() >= options_.maxBatch; });
        if (full || queue_.size() == seen || std::chrono::steady_clock::now() >= closesAt) {
          break;
        }
      }
    }
    const std::size_t size = std::min(queue_.size(), options_.maxBatch);
    std::vector<pending> batch(std::make_move_iterator(queue_.begin()),
                               std::make_move_iterator(queue_.begin() + size));
    queue_.erase(queue_.begin(), queue_.begin() + size);
    batchSize_.observe(static_cast<double>(size));
    lock.unlock();
    writeBatch(std::move(batch));
    lock.lock();
  }
}

void batchWriter::writeBatch(std::vector<pending> batch) {
  std::vector<ramReport> reports;
  reports.reserve(batch.size());
  for (auto& each : batch) {
    reports.push_back(std::move(each.report));
  }
  std::vector<writeAnswer> answers(batch.size());
  commitBatch(reports, answers);
  {
    std::lock_guard lock(mu_);
    for (const auto& answer : answers) {
      switch (answer.outcome) {
        case writeOutcome::stored:
          ++counters_.stored;
          break;
        case writeOutcome::duplicate:
          ++counters_.duplicate;
          break;
        case writeOutcome::unavailable:
          ++counters_.unavailable;
          break;
        case writeOutcome::rejected:
          ++counters_.rejected;
          break;
      }
    }
    counters_.waiting -= batch.size();
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    deliver(batch[i].done, answers[i]);
  }
}

void batchWriter::commitBatch(std::span<const ramReport> reports, std::span<writeAnswer> answers) {
  // Parts of the batch still to write, widest first: when the allowance
  // runs out, what stands stored is the most that could be.
  struct part {
    std::size_t start;
    std::size_t size;
  };
  std::deque<part> parts{{0, reports.size()}};
  std::size_t allowance = options_.isolationCommits;
  bool first = true;
  while (!parts.empty()) {
    const part next = parts.front();
    parts.pop_front();
    const auto partAnswers = answers.subspan(next.start, next.size);
    if (!first && allowance == 0) {
      // Innocent or not, these were not stored; sent again, they meet
      // other batches.
      answerAll(partAnswers, {writeOutcome::unavailable, options_.retryAfterUnavailable});
      continue;
    }
    if (!first) {
      --allowance;
    }
    first = false;
    const auto failure = commitPart(reports.subspan(next.start, next.size), partAnswers);
    if (failure != storeFailure::rejected) {
      continue;
    }
    if (next.size == 1) {
      partAnswers[0] = {writeOutcome::rejected, {}};
      continue;
    }
    const std::size_t half = next.size / 2;
    parts.push_back({next.start, half});
    parts.push_back({next.start + half, next.size - half});
  }
}

std::optional<storeFailure> batchWriter::commitPart(std::span<const ramReport> reports,
                                                    std::span<writeAnswer> answers) {
  const auto started = std::chrono::steady_clock::now();
  auto outcomes = store_.insertBatch(reports);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::optional<Error> failure;
  storeFailure kind = storeFailure::unavailable;
  if (!outcomes) {
    failure = outcomes.takeError();
    kind = classify(*failure);
  } else if (outcomes->size() != reports.size()) {
    // Which of them the transaction kept cannot be told, so none is
    // answered stored; sent again, each is stored once.
    failure = makeError(fmt::format("the store answered {} outcomes for a batch of {} reports",
                                    outcomes->size(), reports.size()));
  }
  {
    std::lock_guard lock(mu_);
    if (!failure) {
      ++counters_.commits;
      commitSeconds_.observe(took.count());
    } else {
      ++counters_.failedCommits;
      // The error goes to the log and /metrics: a database's text can be
      // as long as it likes.
      counters_.lastStoreError = text::clipped(failure->text);
    }
    // A refusal of the data, or a miscount, is still an answer of the
    // database: it is there.
    counters_.databaseUp = outcomes.ok() || kind == storeFailure::rejected;
  }
  if (!failure) {
    for (std::size_t i = 0; i < reports.size(); ++i) {
      answers[i].outcome =
          (*outcomes)[i] == insertOutcome::stored ? writeOutcome::stored : writeOutcome::duplicate;
    }
    return std::nullopt;
  }
  if (kind == storeFailure::unavailable) {
    answerAll(answers, {writeOutcome::unavailable, options_.retryAfterUnavailable});
  }
  return kind;
}

void batchWriter::answerAll(std::span<writeAnswer> answers, writeAnswer answer) {
  std::fill(answers.begin(), answers.end(), answer);
}

storeFailure batchWriter::classify(const Error& error) const {
  if (!options_.classify) {
    return failureOf(error);
  }
  try {
    return options_.classify(error);
  } catch (...) {
    return storeFailure::unavailable;
  }
}

}  // namespace tormel::collector
