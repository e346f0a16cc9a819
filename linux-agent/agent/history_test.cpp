#include "agent/history.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/run.h"
#include "localstate/history.h"
#include "localstate/json_text.h"
#include "localstate/paths.h"
#include "test_sink.h"
#include "testsupport.h"
#include "timing.h"

namespace tormel::agent {
namespace {

using tormel::testing::eventually;

using namespace std::chrono_literals;
using localstate::json;
using tormel::testing::heldSink;
using tormel::testing::listDir;
using tormel::testing::tempDir;

constexpr const char* kDevice = "00112233445566778899aabbccddeeff";

// Gives 0 for a line that does not decode or has no body. The figures compared with it start at 1,
// so 0 never passes for a real one.
std::uint64_t availableIn(const std::string& line) {
  auto record = localstate::decodeHistoryRecord(line);
  if (!record || record->Body.empty()) {
    return 0;
  }
  return json::parse(record->Body)["available_bytes"].get<std::uint64_t>();
}

TEST(AttemptHistory, KeepsTheNewestInMemoryWithoutAFile) {
  attemptHistory history("");
  for (int i = 0; i < 60; ++i) {
    history.add(localstate::historyRecord{"t", "tick", "e", "", "ok", 200, i});
  }
  auto recent = history.recent();
  ASSERT_EQ(recent.size(), kRecentRecords);
  // Of the records 0 to 59 the newest 50 stay, so the oldest left is 10.
  EXPECT_EQ(localstate::decodeHistoryRecord(recent.front())->Ms, 10);
  EXPECT_EQ(localstate::decodeHistoryRecord(recent.back())->Ms, 59);
}

TEST(AttemptHistory, LoadingTakesTheNewestOfAnEarlierRun) {
  tempDir dir;
  const std::string file = dir / "history.jsonl";
  {
    attemptHistory earlier(file);
    earlier.load();
    for (int i = 0; i < 70; ++i) {
      earlier.add(localstate::historyRecord{"t", "tick", "e", "", "ok", 200, i});
    }
  }
  // A separate object with nothing in memory, so what it returns can only have come from the file.
  attemptHistory later(file);
  later.load();
  auto recent = later.recent();
  ASSERT_EQ(recent.size(), kRecentRecords);
  EXPECT_EQ(localstate::decodeHistoryRecord(recent.back())->Ms, 69);
}

// Attempts through the report loop at a short period, each with a figure
// of its own in its body, so the records say which attempts they are.
TEST(AttemptHistory, ManyAttemptsStayWithinTheBoundAndKeepTheNewest) {
  tempDir home;
  heldSink sink(0ms);
  sink.release();
  auto where = localstate::pathsFor(home.path(), home / "config", home / "state");
  ASSERT_EQ(::mkdir((home / "state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(where.stateDir.c_str(), 0700), 0);
  // Never freed: detached attempts may still be ending when the test does.
  static agent* self = nullptr;
  self = new agent(localstate::settings{kDevice, sink.url(), true, false}, where);
  // Static, like self, because detached attempts may still call readMemory after the test body has
  // returned, and so that the lambdas can use both without a capture.
  static std::atomic<std::uint64_t> readings{0};
  self->readMemory = [] {
    // The available figure goes up by one with each reading, which gives successive attempts the
    // figures 1, 2, 3 and so on.
    return Result<meminfo::memory>(meminfo::memory{1ull << 33, ++readings});
  };
  self->history.load();

  int listener = tormel::testing::loopbackListener();
  ASSERT_GE(listener, 0);
  auto server =
      localServer::create(listener, [](const httpRequest&) { return httpResponse{}; }, {});
  ASSERT_TRUE(server);
  std::thread serving([&] { (void)(*server)->serve(); });
  reportLoop(*self, **server, 1ms);

  ASSERT_TRUE(eventually([] { return readings >= 2100; }, 120s));
  // Reporting is switched off first, so that the number of readings comes to rest before it is
  // taken as the last one.
  ASSERT_TRUE(self->report.change([](const localstate::settings& current) {
    localstate::settings off = current;
    off.Enabled = false;
    return Result<localstate::settings>(off);
  }));
  // The report state itself, not state(), which would take a reading too.
  ASSERT_TRUE(eventually([] { return !self->report.snapshot().running; }, 10s));
  const std::uint64_t last = readings;
  (*server)->shutdown(1s);
  serving.join();
  (*server)->stopTicks();
  (*server)->drain();
  ::close(listener);

  const std::string file = localstate::historyFileOf(where);
  std::vector<std::string> lines;
  // The report state can stop running before the last record is in the file, so the file is read
  // again until its last line carries the last figure.
  ASSERT_TRUE(eventually(
      [&] {
        auto read = localstate::readHistoryLines(file);
        lines = read ? *read : std::vector<std::string>{};
        return !lines.empty() && availableIn(lines.back()) == last;
      },
      10s));
  // A cut leaves about half the limit and appends then fill the file up again, so the size lies
  // between the two wherever the run stops.
  EXPECT_GE(lines.size(), localstate::kHistoryLimit / 2);
  EXPECT_LE(lines.size(), localstate::kHistoryLimit);
  // The newest, without a gap.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Counts back from the end: with 3 lines and a last figure of 10, the lines must hold 8, 9 and
    // 10.
    ASSERT_EQ(availableIn(lines[i]), last - (lines.size() - 1 - i)) << lines[i];
  }
  // The history file must be alone in the directory, so cutting it may leave no other file behind.
  EXPECT_EQ(listDir(where.stateDir), std::vector<std::string>{"history.jsonl"});
}

TEST(AttemptHistory, AFileThatCannotBeWrittenLeavesReportsAndTheSnapshotAlone) {
  tempDir home;
  heldSink sink(0ms);
  sink.release();
  auto where = localstate::pathsFor(home.path(), home / "config", home / "state");
  ASSERT_EQ(::mkdir((home / "state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(where.stateDir.c_str(), 0700), 0);
  // A directory in the file's place makes opening it for writing fail whatever the user's rights,
  // even for root.
  ASSERT_EQ(::mkdir(localstate::historyFileOf(where).c_str(), 0700), 0);

  agent self(localstate::settings{kDevice, sink.url(), true, false}, where);
  self.readMemory = [] { return Result<meminfo::memory>(meminfo::memory{8ull << 30, 3ull << 30}); };
  std::mutex logged;
  std::vector<std::string> lines;
  // Set before load, which may be the first to report a failure. The lock is there because reports
  // run on threads of their own.
  self.history.log = [&](const std::string& line) {
    std::lock_guard lock(logged);
    lines.push_back(line);
  };
  self.history.load();
  for (int i = 0; i < 3; ++i) {
    // Joined at once, so the three reports run one after another.
    std::thread([&] { self.reportOnce(trigger::send); }).join();
  }
  EXPECT_TRUE(sink.waitTaken(3, 5s));
  snapshot state = self.state();
  EXPECT_EQ(state.LastError, "");
  EXPECT_NE(state.LastSuccess, "");
  EXPECT_FALSE(state.Reporting);
  std::lock_guard lock(logged);
  // Failures are compared by their whole text, so a single line also means that load and the
  // appends did not fail with differing texts.
  ASSERT_EQ(lines.size(), 1u) << "one line however often it fails the same way";
  EXPECT_NE(lines[0].find(localstate::historyFileOf(where)), std::string::npos) << lines[0];
  // The records reach memory before the file is tried, so the failed writes lose none of the
  // three.
  EXPECT_EQ(self.history.recent().size(), 3u);
}

// A record of the longest kind: every text far past its share, made of
// control characters, which take the most room as encoded.
localstate::historyRecord longestRecord(std::int64_t ms) {
  const std::string controls(8000, '\x01');
  return localstate::historyRecord{controls, controls, controls, controls, controls, 307, ms};
}

std::uint64_t sizeOf(const std::string& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// The file stays below its bound in bytes at every step, by the count of
// records as the agent has it, and by the bytes alone where the count
// allows more than fits.
TEST(AttemptHistory, TheLongestRecordsKeepTheFileBelowItsBound) {
  struct row {
    const char* name;
    std::size_t limit;
  };
  const row rows[] = {{"the count decides", localstate::kHistoryLimit},
                      {"the bytes decide", 100000}};
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    tempDir dir;
    const std::string file = dir / "history.jsonl";
    attemptHistory history(file, each.limit);
    history.load();
    std::uint64_t largest = 0;
    constexpr std::int64_t kAttempts = 2500;
    for (std::int64_t i = 0; i < kAttempts; ++i) {
      history.add(longestRecord(i));
      largest = std::max(largest, sizeOf(file));
    }
    EXPECT_LT(largest, localstate::kHistoryFileLimit);
    auto lines = localstate::readHistoryLines(file);
    ASSERT_TRUE(lines);
    EXPECT_GE(lines->size(), localstate::kHistoryLimit / 2 - 100);
    EXPECT_LE(lines->size(), localstate::kHistoryLimit);
    EXPECT_EQ(localstate::decodeHistoryRecord(lines->back())->Ms, kAttempts - 1);
    std::size_t recentBytes = 0;
    for (const std::string& line : history.recent()) {
      recentBytes += line.size();
    }
    EXPECT_LT(recentBytes, kRecentRecords * localstate::kHistoryLineLimit);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"history.jsonl"});
  }
}

// A line of 10 MiB among the records, as a disk fault or another program
// might leave: the start passes over it without holding it, and rewrites
// the file with the records on both sides.
TEST(AttemptHistory, AStartRewritesAFileWithAnOverlongLineKeepingTheRecordsAroundIt) {
  tempDir dir;
  const std::string file = dir / "history.jsonl";
  std::string text;
  std::vector<std::string> records;
  for (int i = 0; i < 60; ++i) {
    records.push_back(localstate::encodeHistoryRecord(
        localstate::historyRecord{"t", "tick", "e", "", "ok", 200, i}));
    text += records.back() + "\n";
    if (i == 29) {
      text += std::string(10 << 20, 'x') + "\n";
    }
  }
  tormel::testing::writeFile(file, text, 0600);
  attemptHistory history(file);
  history.load();
  EXPECT_EQ(tormel::testing::readFile(file), [&] {
    std::string whole;
    for (const std::string& record : records) {
      whole += record + "\n";
    }
    return whole;
  }());
  const std::vector<std::string> recent = history.recent();
  EXPECT_EQ(recent, std::vector<std::string>(records.end() - kRecentRecords, records.end()));
  history.add(localstate::historyRecord{"t", "tick", "e", "", "ok", 200, 60});
  auto lines = localstate::readHistoryLines(file);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 61u);
}

// What a rewrite killed before its rename leaves: its temporary file, up to
// half the history. The next start removes it, and nothing else.
TEST(AttemptHistory, AStartRemovesTheTemporaryFileOfAKilledRewrite) {
  tempDir dir;
  const std::string file = dir / "history.jsonl";
  const std::string line = localstate::encodeHistoryRecord(
      localstate::historyRecord{"t", "tick", "e", "", "ok", 200, 1});
  tormel::testing::writeFile(file, line + "\n", 0600);
  tormel::testing::writeFile(dir / ".ram-tormel-8249123", std::string(4 << 20, 'r'), 0600);
  tormel::testing::writeFile(dir / ".ram-tormel-notes", "kept", 0600);
  tormel::testing::writeFile(dir / "agent.log", "kept", 0600);
  attemptHistory history(file);
  history.load();
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{".ram-tormel-notes", "agent.log", "history.jsonl"}));
  EXPECT_EQ(history.recent(), std::vector<std::string>{line});
}

// The same with real kills: a writer that rewrites the file over and over
// is killed at random moments, some of them inside a rewrite. After each,
// a start leaves no temporary file, and the records are whole.
TEST(AttemptHistory, AKillInsideARewriteLeavesNothingAfterTheNextStart) {
  tempDir dir;
  const std::string file = dir / "history.jsonl";
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text += localstate::encodeHistoryRecord(longestRecord(i)) + "\n";
  }
  tormel::testing::writeFile(file, text, 0600);
  std::mt19937 random(4242);
  int leftBehind = 0;
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        if (!localstate::keepNewestHistory(file, 1008)) {
          ::_exit(3);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    if (listDir(dir.path()).size() > 1) {
      ++leftBehind;
    }
    attemptHistory history(file);
    history.load();
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"history.jsonl"});
    auto lines = localstate::readHistoryLines(file);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 1000u);
  }
  std::cout << "kills that left a temporary file: " << leftBehind << " of 20\n";
}

// Places taken in one order and filled in another, from many threads: the
// file and the recent records keep the order of the places.
TEST(AttemptHistoryConcurrency, RecordsKeepTheOrderOfTheirPlaces) {
  tempDir dir;
  // A limit well below the 200 records forces several cuts. If each leaves 32 lines, they come at
  // records 64, 96, 128, 160 and 192, and the file ends with 40 lines, 160 to 199.
  attemptHistory history(dir / "history.jsonl", 64);
  history.load();
  constexpr int kRecords = 200;
  std::vector<std::uint64_t> places;
  for (int i = 0; i < kRecords; ++i) {
    places.push_back(history.reserve());
  }
  std::vector<std::thread> writers;
  std::atomic<int> next{0};
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      // From the back, so that most records wait for earlier ones.
      for (int i; (i = next++) < kRecords;) {
        const int index = kRecords - 1 - i;
        history.add(places[static_cast<std::size_t>(index)],
                    localstate::historyRecord{"t", "tick", "e", "", "ok", 200, index});
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  // Complete once the writers are joined: whichever add makes a record ready, that record is
  // written before the add holding the file's lock returns.
  auto lines = localstate::readHistoryLines(dir / "history.jsonl");
  ASSERT_TRUE(lines);
  ASSERT_FALSE(lines->empty());
  EXPECT_LE(lines->size(), 64u);
  // The file must end with record 199, so its length gives its first: 40 lines would start at 160.
  const std::int64_t first = kRecords - static_cast<std::int64_t>(lines->size());
  for (std::size_t i = 0; i < lines->size(); ++i) {
    EXPECT_EQ(localstate::decodeHistoryRecord((*lines)[i])->Ms,
              first + static_cast<std::int64_t>(i));
  }
  auto recent = history.recent();
  ASSERT_EQ(recent.size(), kRecentRecords);
  EXPECT_EQ(localstate::decodeHistoryRecord(recent.back())->Ms, kRecords - 1);
  // The 50 newest of 200 start at 150.
  EXPECT_EQ(localstate::decodeHistoryRecord(recent.front())->Ms,
            kRecords - static_cast<std::int64_t>(kRecentRecords));
}

}  // namespace
}  // namespace tormel::agent
