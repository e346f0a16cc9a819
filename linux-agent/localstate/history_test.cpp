/*
 * Checks the history's line codec by itself, then the functions that append, read and trim the
 * file, and last a forked writer that is killed again and again. Records come from sample, or from
 * lineOfLength where the exact size of a line matters, and the Ms value given to them serves as
 * their identity: the order and the choice of kept records are read from it. The file tests lay
 * down raw text or append lines, call the function under test, and compare with the bytes on disk
 * or with what the readers give. Each test that touches files works in its own tempDir, so the
 * tests need no order among themselves.
 */
#include "localstate/history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "localstate/json_text.h"
#include "testsupport.h"

namespace tormel::localstate {
namespace {

using tormel::testing::fileExists;
using tormel::testing::fileMode;
using tormel::testing::listDir;
using tormel::testing::readFile;
using tormel::testing::scopedUmask;
using tormel::testing::tempDir;
using tormel::testing::writeFile;

// The endpoint holds <, & and > so that characters an encoder may escape pass through each round
// trip. Callers vary ms to tell records apart, and the body where its content or length matters.
historyRecord sample(std::int64_t ms, std::string body = "{\"device_id\":\"00\"}") {
  return historyRecord{
      "2026-01-02T03:04:05Z", "tick", "https://h.example/r?<&>", std::move(body), "ok", 200, ms};
}

TEST(HistoryRecord, KeepsItsMembersInOrderAndReadsBackTheSame) {
  // The body is itself JSON text with a backslash escape and an escaped quote in it, so its
  // backslashes and quotes must be escaped once more inside the line and come back unchanged.
  const historyRecord record = sample(12, "{\"a\":\"\\u2028 \\\" </script>\"}");
  const std::string line = encodeHistoryRecord(record);
  // A raw line feed inside the line would split one record into two for a reader that goes line by
  // line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.rfind("{\"at\":\"2026-01-02T03:04:05Z\",\"trigger\":\"tick\",\"endpoint\":", 0),
            0u);
  EXPECT_NE(line.find(",\"outcome\":\"ok\",\"status\":200,\"ms\":12}"), std::string::npos);
  EXPECT_EQ(decodeHistoryRecord(line), record);
}

TEST(HistoryRecord, AnythingButAWholeRecordIsNone) {
  const std::string whole = encodeHistoryRecord(sample(1));
  // The cases are no text, JSON that is no object, a record cut by one byte or by half, a status
  // that is a string, a missing status, and two values of ms that no int64 can hold: 1e400 and a
  // number of twenty nines.
  const std::string cases[] = {
      "",
      "[]",
      "null",
      whole.substr(0, whole.size() - 1),
      whole.substr(0, whole.size() / 2),
      R"({"at":"x","trigger":"tick","endpoint":"e","body":"","outcome":"ok","status":"200","ms":1})",
      R"({"at":"x","trigger":"tick","endpoint":"e","body":"","outcome":"ok","ms":1})",
      R"({"at":"x","trigger":"tick","endpoint":"e","body":"","outcome":"ok","status":1,"ms":1e400})",
      R"({"at":"x","trigger":"tick","endpoint":"e","body":"","outcome":"ok","status":1,"ms":99999999999999999999})",
  };
  for (const std::string& line : cases) {
    EXPECT_FALSE(decodeHistoryRecord(line)) << line;
  }
}

// Whatever the texts of an attempt, its line stays below the limit and
// reads back; the cut shows where it is, and ordinary texts stay whole.
TEST(HistoryRecord, EveryTextIsCutToItsShareSoTheLineStaysBelowTheLimit) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string controls(100000, '\x01');  // six bytes each as encoded
  const std::string markup(100000, '<');       // escaped as well
  const std::string invalid(100000, '\xFF');   // each a replacement character
  const std::string location(100000, 'a');
  struct row {
    const char* name;
    historyRecord record;
  };
  const row rows[] = {
      {"a 100 kB outcome", historyRecord{"t", "tick", "e", "", location, 307, 1}},
      {"a 100 kB body", historyRecord{"t", "tick", "e", location, "ok", 200, 1}},
      {"control characters everywhere",
       historyRecord{controls, controls, controls, controls, controls, INT64_MIN, INT64_MIN}},
      {"markup everywhere", historyRecord{markup, markup, markup, markup, markup, 1, 1}},
      {"invalid UTF-8 everywhere",
       historyRecord{invalid, invalid, invalid, invalid, invalid, 1, 1}},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    const std::string line = encodeHistoryRecord(each.record);
    EXPECT_LT(line.size(), kHistoryLineLimit);
    auto back = decodeHistoryRecord(line);
    ASSERT_TRUE(back);
    EXPECT_LE(back->Body.size(), kHistoryBodyLimit);
    // INT64_MIN takes 20 characters, the longest an int64 can be, so the row of control characters
    // has the numbers at their widest as well as the texts.
    EXPECT_EQ(back->Status, each.record.Status);
  }
  auto outcome = decodeHistoryRecord(encodeHistoryRecord(rows[0].record));
  // The 256 is far below the outcome's share of 1,600 bytes: one long run of text is cut by the
  // limit on quoted text before the share comes into play.
  EXPECT_EQ(outcome->Outcome, std::string(256, 'a') + ellipsis);
  auto body = decodeHistoryRecord(encodeHistoryRecord(rows[1].record));
  // The quotes take two bytes of the share, the ellipsis three.
  EXPECT_EQ(body->Body, std::string(kHistoryBodyLimit - 5, 'a') + ellipsis);

  // Ordinary texts of every field, the longest an endpoint may have among
  // them, come back whole.
  const historyRecord ordinary{"2026-01-02T03:04:05Z",
                               "settings",
                               "https://reports.example/" + std::string(900, 'p'),
                               "{\"device_id\":\"00112233445566778899aabbccddeeff\"}",
                               "Post \"https://reports.example/\": " + std::string(200, 'r'),
                               503,
                               8000};
  // The endpoint is 24 + 900 = 924 bytes, within its 1,024, and the outcome is 33 + 200 = 233
  // bytes, below the 256 at which the long one above was cut.
  EXPECT_EQ(decodeHistoryRecord(encodeHistoryRecord(ordinary)), ordinary);
  // A line longer than a record's can be is none, whatever it holds.
  json big = json::parse(encodeHistoryRecord(sample(1)));
  // The other members stay valid and the JSON well formed, so that length is what rules this line
  // out. The body alone fills the whole limit, and the rest of the line takes it over.
  big["body"] = std::string(kHistoryLineLimit, 'x');
  EXPECT_FALSE(decodeHistoryRecord(big.dump()));
}

TEST(HistoryFile, LivesInTheStateDirectoryOrNowhere) {
  EXPECT_EQ(historyFileOf(pathsFor("/home/u", "", "")),
            "/home/u/.local/state/ram-tormel/history.jsonl");
  EXPECT_EQ(historyFileOf(paths{}), "");
}

TEST(HistoryFile, AppendsCreateTheFileWithMode0600) {
  tempDir dir;
  // With a umask of 0 the system takes no permission bits away, so the 0600 checked below must
  // come from the mode the append itself asks for.
  scopedUmask open(0);
  const std::string file = dir / "history.jsonl";
  ASSERT_TRUE(appendHistoryLine(file, encodeHistoryRecord(sample(1))));
  ASSERT_TRUE(appendHistoryLine(file, encodeHistoryRecord(sample(2))));
  EXPECT_EQ(fileMode(file), 0600);
  EXPECT_EQ(readFile(file),
            encodeHistoryRecord(sample(1)) + "\n" + encodeHistoryRecord(sample(2)) + "\n");
  auto lines = readHistoryLines(file);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 2u);
}

TEST(HistoryFile, CreatingLeavesAFileThatIsThereAlone) {
  tempDir dir;
  const std::string file = dir / "history.jsonl";
  ASSERT_TRUE(createHistoryFile(file));
  EXPECT_EQ(fileMode(file), 0600);
  EXPECT_EQ(readFile(file), "");
  // The second call needs content to lose: on an empty file, truncating it and leaving it alone
  // would look the same.
  writeFile(file, encodeHistoryRecord(sample(1)) + "\n", 0600);
  ASSERT_TRUE(createHistoryFile(file));
  EXPECT_EQ(readFile(file), encodeHistoryRecord(sample(1)) + "\n");
}

TEST(HistoryFile, AMissingFileHoldsNoRecords) {
  tempDir dir;
  auto lines = readHistoryLines(dir / "history.jsonl");
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
}

TEST(HistoryFile, TheTailCountsEveryLineAndHoldsTheNewestRecords) {
  tempDir dir;
  const std::string file = dir / "history.jsonl";
  const std::string a = encodeHistoryRecord(sample(1));
  const std::string b = encodeHistoryRecord(sample(2));
  const std::string c = encodeHistoryRecord(sample(3));
  struct row {
    std::string text;
    std::size_t newest;
    std::size_t lines;
    std::vector<std::string> kept;
  };
  // The count of lines is a count of line feeds, while the kept records are whatever decodes. So a
  // lone record without its line feed gives 0 lines and one record, and an empty or broken line
  // counts but is not kept. In the sixth row a, the empty line, "broken" and b make 4, and the cut
  // piece of c adds nothing to either.
  const row rows[] = {
      {"", 5, 0, {}},
      {"\n", 5, 1, {}},
      {a, 5, 0, {a}},
      {a + "\n" + b + "\n" + c + "\n", 2, 3, {b, c}},
      {a + "\n" + b + "\n" + c + "\n", 5, 3, {a, b, c}},
      {a + "\n\nbroken\n" + b + "\n" + c.substr(0, 20), 5, 4, {a, b}},
      {a + "\n" + b + "\n" + c.substr(0, 20), 1, 2, {b}},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.text);
    writeFile(file, each.text, 0600);
    auto tail = readHistoryTail(file, each.newest);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->lines, each.lines);
    EXPECT_EQ(tail->newest, each.kept);
  }
  auto missing = readHistoryTail(dir / "none.jsonl", 5);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->lines, 0u);
}

// A record whose line, line feed included, is exactly `length` bytes.
std::string lineOfLength(std::size_t length, std::int64_t ms) {
  // The body is set in the parsed JSON because encodeHistoryRecord would cut it at its share, far
  // short of the longest line. The result is length - 1 bytes, leaving one for the line feed the
  // caller adds.
  json value = json::parse(encodeHistoryRecord(sample(ms, "")));
  // Each 'b' encodes to one byte, so the room is exact whatever the number of digits in ms. The
  // length must exceed that of the record with an empty body, or this unsigned subtraction wraps
  // around.
  const std::size_t room = length - 1 - value.dump().size();
  value["body"] = std::string(room, 'b');
  return value.dump();
}

// Lines stream by in blocks: one longer than a record's limit is passed
// over and counted wherever it lies, also across blocks and at the end,
// and the records on both sides of it stay.
TEST(HistoryFile, LinesTooLongForARecordAreSkippedAndCounted) {
  tempDir dir;
  const std::string file = dir / "history.jsonl";
  // The boundary lies between these two: 4,095 bytes and a line feed make 4,096, which is still a
  // record, and one byte more is not, though its JSON is just as whole.
  const std::string longest = lineOfLength(kHistoryLineLimit, 1);
  const std::string tooLong = lineOfLength(kHistoryLineLimit + 1, 2);
  ASSERT_EQ(longest.size() + 1, kHistoryLineLimit);
  ASSERT_TRUE(decodeHistoryRecord(longest));
  const std::string a = encodeHistoryRecord(sample(3));
  const std::string b = encodeHistoryRecord(sample(4));
  const std::string huge(10 << 20, 'x');
  struct row {
    const char* name;
    std::string text;
    std::vector<std::string> kept;
    std::size_t overlong;
  };
  // An overlong line counts even when the file ends before its line feed, as in the row cut short.
  // In the last row b has no line feed either and is still kept, so a reader must leave its
  // skipping state at the feed that ends the second huge line.
  const row rows[] = {
      {"the longest record", a + "\n" + longest + "\n" + b + "\n", {a, longest, b}, 0},
      {"one byte too many", a + "\n" + tooLong + "\n" + b + "\n", {a, b}, 1},
      {"10 MiB between records", a + "\n" + huge + "\n" + b + "\n", {a, b}, 1},
      {"10 MiB of a record", a + "\n{\"at\":\"" + huge + "\"}\n" + b + "\n", {a, b}, 1},
      {"10 MiB at the end, cut short", a + "\n" + b + "\n" + huge, {a, b}, 1},
      {"two in a row", a + "\n" + huge + "\n" + huge + "\n" + b, {a, b}, 2},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    writeFile(file, each.text, 0600);
    auto lines = readHistoryLines(file);
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, each.kept);
    auto tail = readHistoryTail(file, 10);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->newest, each.kept);
    EXPECT_EQ(tail->overlong, each.overlong);
    // The size includes the bytes that were passed over, not just those of the records kept.
    EXPECT_EQ(tail->bytes, each.text.size());
  }
}

// Many records, their lines across the blocks the reader takes; only the
// newest of the limit are given, in their order.
TEST(HistoryFile, ReadersGiveTheNewestRecordsUpToTheLimit) {
  tempDir dir;
  const std::string file = dir / "history.jsonl";
  std::string text;
  // That makes 2,316 records with ms from 0 to 2,315, so the oldest 300 must drop out and the
  // first one given is ms 300.
  const std::int64_t count = static_cast<std::int64_t>(kHistoryLimit) + 300;
  for (std::int64_t i = 0; i < count; ++i) {
    text += encodeHistoryRecord(sample(i)) + "\n";
  }
  writeFile(file, text, 0600);
  auto lines = readHistoryLines(file);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), kHistoryLimit);
  auto records = readHistoryRecords(file);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), kHistoryLimit);
  for (std::size_t i = 0; i < kHistoryLimit; ++i) {
    ASSERT_EQ(decodeHistoryRecord((*lines)[i])->Ms, count - 2016 + static_cast<std::int64_t>(i));
    ASSERT_EQ((*records)[i].Ms, count - 2016 + static_cast<std::int64_t>(i));
  }
  auto tail = readHistoryTail(file, 3);
  ASSERT_TRUE(tail);
  // The tail counts the lines of the whole file, beyond the limit of records that the readers
  // give.
  EXPECT_EQ(tail->lines, static_cast<std::size_t>(count));
  EXPECT_EQ(tail->newest.size(), 3u);
  EXPECT_EQ(decodeHistoryRecord(tail->newest.back())->Ms, count - 1);
}

// The rewrite keeps the newest records by count and by bytes, passes over
// what is no record, and gives the size of what it wrote.
TEST(HistoryFile, KeepingTheNewestHoldsToTheCountAndHalfTheBytes) {
  tempDir dir;
  const std::string file = dir / "history.jsonl";
  struct row {
    const char* name;
    std::size_t lineLength;
    std::size_t records;
    std::size_t keep;
    std::size_t kept;
  };
  constexpr std::size_t kHalf = kHistoryFileLimit / 2;
  // Half the file limit is 4,194,304 bytes. 1,008 of the longest lines take 4,128,768 and fit, so
  // the count decides; 2,016 would take twice that, so the bytes stop it at 4,194,304 / 4,096 =
  // 1,024 records, which fill the half exactly.
  const row rows[] = {
      {"short lines: the count decides", 200, 3000, 1008, 1008},
      {"the longest lines: the count decides", kHistoryLineLimit, 3000, 1008, 1008},
      {"the longest lines, more asked: the bytes decide", kHistoryLineLimit, 3000, 2016,
       kHalf / kHistoryLineLimit},
      {"fewer than asked", 300, 10, 1008, 10},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    std::string text;
    for (std::size_t i = 0; i < each.records; ++i) {
      text += lineOfLength(each.lineLength, static_cast<std::int64_t>(i)) + "\n";
      // An overlong line and a short line that is no record go in after the middle record. With
      // 3,000 records they lie before the newest 1,024 and are dropped with the old ones; with 10
      // records they lie between kept ones and must be passed over.
      if (i == each.records / 2) {
        text += std::string(1 << 20, 'x') + "\nno record\n";
      }
    }
    writeFile(file, text, 0600);
    auto kept = keepNewestHistory(file, each.keep);
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(kept->records, each.kept);
    EXPECT_EQ(kept->bytes, readFile(file).size());
    EXPECT_LE(kept->bytes, kHalf);
    auto lines = readHistoryLines(file);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), each.kept);
    // The kept records must be the newest: with 3,000 written and 1,008 kept, the first has ms
    // 1,992 and the last 2,999.
    EXPECT_EQ(decodeHistoryRecord(lines->front())->Ms,
              static_cast<std::int64_t>(each.records - each.kept));
    EXPECT_EQ(decodeHistoryRecord(lines->back())->Ms, static_cast<std::int64_t>(each.records - 1));
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"history.jsonl"});
  }
  // Nothing to keep is an empty file; so is a missing one.
  writeFile(file, std::string(1 << 20, 'x'), 0600);
  auto none = keepNewestHistory(file, 1008);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->records, 0u);
  EXPECT_EQ(readFile(file), "");
}

TEST(HistoryFile, AnAppendGivesTheFileSizeAfterIt) {
  tempDir dir;
  const std::string file = dir / "history.jsonl";
  const std::string line = encodeHistoryRecord(sample(1));
  auto first = appendHistoryLine(file, line);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, line.size() + 1);
  // After a line cut short, the new one's own line feed counts too.
  writeFile(file, line + "\n" + "cut", 0600);
  // The file held line.size() + 1 + 3 bytes. The append adds a line feed to end the cut piece, the
  // line and its own line feed, so the size comes to 2 * line.size() + 6.
  auto second = appendHistoryLine(file, line);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, readFile(file).size());
}

TEST(HistoryFile, ABrokenLastLineIsSkippedAndTheNextAppendStartsOnANewLine) {
  tempDir dir;
  const std::string file = dir / "history.jsonl";
  const std::string first = encodeHistoryRecord(sample(1));
  const std::string cut = encodeHistoryRecord(sample(2)).substr(0, 30);
  writeFile(file, first + "\n" + "not a record\n" + cut, 0600);

  auto before = readHistoryLines(file);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, std::vector<std::string>{first});

  // Without a line feed put before it, this record would be joined to the 30 bytes of the cut one,
  // and the reader would skip both as one broken line.
  ASSERT_TRUE(appendHistoryLine(file, encodeHistoryRecord(sample(3))));
  auto after = readHistoryLines(file);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (std::vector<std::string>{first, encodeHistoryRecord(sample(3))}));
}

TEST(HistoryFile, WhatIsNoRegularFileIsRefusedAndLeftAlone) {
  tempDir dir;
  const std::string target = dir / "elsewhere";
  writeFile(target, "", 0600);
  const std::string link = dir / "link.jsonl";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string directory = dir / "dir.jsonl";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  const std::string fifo = dir / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // The link points to a regular file, so it is refused for being a link, and the empty target
  // shows that nothing was written through it. For the fifo the calls must also return: a plain
  // open for writing waits until a reader comes, and there is none here.
  for (const std::string& file : {link, directory, fifo}) {
    EXPECT_FALSE(appendHistoryLine(file, encodeHistoryRecord(sample(1)))) << file;
    EXPECT_FALSE(createHistoryFile(file)) << file;
  }
  EXPECT_EQ(readFile(target), "");
  // A directory in the file's place is an error, unlike a missing file, which reads as no records.
  auto fromDirectory = readHistoryLines(directory);
  EXPECT_FALSE(fromDirectory);
}

TEST(HistoryFile, KeepingTheNewestRewritesInPlaceWithNoTemporaryFileBehind) {
  tempDir dir;
  const std::string file = dir / "history.jsonl";
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(appendHistoryLine(file, encodeHistoryRecord(sample(i))));
  }
  auto kept = keepNewestHistory(file, 4);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->records, 4u);
  auto lines = readHistoryLines(file);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 4u);
  EXPECT_EQ(decodeHistoryRecord(lines->front())->Ms, 6);
  EXPECT_EQ(decodeHistoryRecord(lines->back())->Ms, 9);
  EXPECT_EQ(fileMode(file), 0600);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"history.jsonl"});
}

// A writer killed at random moments, its lines large enough that some
// kills land inside a write: every record written before stays, the file
// always reads, and the next writer's lines are whole.
TEST(HistoryFile, KillsDuringAppendsNeverLoseAnEarlierRecord) {
  tempDir dir;
  const std::string file = dir / "history.jsonl";
  const std::string bigBody(32 * 1024, 'x');
  // The fixed seed gives the same delays on each run; where the kills land still depends on how
  // the two processes are scheduled.
  std::mt19937 random(12345);
  std::vector<std::int64_t> seen;
  int cutLines = 0;
  for (int round = 0; round < 25; ++round) {
    // Each round has its own range of ms, so a record shows which round wrote it: the third writes
    // 3,000,000 to 3,000,004.
    const std::int64_t base = (round + 1) * 1000000;
    // The child tells when its first record is down, so that every round
    // leaves at least one, however slowly the child starts; the kill then
    // lands at random among the later appends.
    int started[2];
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit only, which skips the destructors and exit handlers it copied
    // from the parent. After its last append it pauses, so a writer that got through all its lines
    // is still ended by the signal.
    if (child == 0) {
      // A few lines each round keep the file well within what is read.
      for (std::int64_t i = 0; i < 5; ++i) {
        if (!appendHistoryLine(file, encodeHistoryRecord(sample(base + i, bigBody)))) {
          ::_exit(3);
        }
        // The byte goes out only after the first append has returned, so once the parent has read
        // it, that record is in the file.
        if (i == 0 && ::write(started[1], "x", 1) != 1) {
          ::_exit(4);
        }
      }
      ::pause();
      ::_exit(0);
    }
    ::close(started[1]);
    char mark = 0;
    // The parent has closed its own write end by now, so a child that dies before its mark makes
    // this read return 0 instead of blocking for good.
    const ssize_t marked = ::read(started[0], &mark, 1);
    ::close(started[0]);
    if (marked == 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    // Killed and reaped before any assertion, so that none leaves it behind.
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped nothing writes to the file, so the text read below and the lines
    // read after it describe the same state.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(marked, 1) << "the writer failed on its own";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";

    const std::string text = readFile(file);
    if (!text.empty() && text.back() != '\n') {
      // The count runs over all rounds, because a cut piece stays in the file as a broken line
      // after the next writer has started its own.
      ++cutLines;
    }
    auto lines = readHistoryLines(file);
    ASSERT_TRUE(lines) << lines.error().text;
    // Earlier rounds' records, then this round's from its first on.
    ASSERT_GE(lines->size(), seen.size());
    std::vector<std::int64_t> now;
    for (const std::string& line : *lines) {
      now.push_back(decodeHistoryRecord(line)->Ms);
    }
    // The size check above guarantees that now is at least as long as seen, which this form of
    // std::equal needs, as it takes no end for the second range.
    ASSERT_TRUE(std::equal(seen.begin(), seen.end(), now.begin()));
    for (std::size_t i = seen.size(); i < now.size(); ++i) {
      // This round's records follow without a gap: with 5 seen before the second round, now[5] is
      // 2,000,000 and now[6] is 2,000,001.
      ASSERT_EQ(now[i], base + static_cast<std::int64_t>(i - seen.size()));
    }
    // A line is broken only where a kill cut it, and the lines after it
    // are whole.
    std::size_t broken = 0;
    // The text is split here by hand because readHistoryLines leaves out the broken lines that are
    // to be counted. Without a last line feed, end is the text's size and at goes one past it,
    // which ends the loop.
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end;
      if (!decodeHistoryRecord(std::string_view(text).substr(at, end - at))) {
        ++broken;
      }
      at = end + 1;
    }
    // There can be fewer broken lines than cuts: a kill that takes only the line feed leaves a
    // record that still decodes, though the text did not end in a line feed.
    EXPECT_LE(broken, static_cast<std::size_t>(cutLines));
    seen = now;
  }
  EXPECT_FALSE(seen.empty());
  // The number is printed and not asserted, since whether a kill lands inside a write is a matter
  // of timing.
  std::cout << "lines cut short by a kill: " << cutLines << " of 25\n";
}

}  // namespace
}  // namespace tormel::localstate
