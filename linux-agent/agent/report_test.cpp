/*
 * Exercises the report cycle through a real agent record and checks what each attempt leaves in
 * the record, in its snapshot and in a sink process's request log. The first tests need no server
 * and pin the time formats and the exact JSON text. The fixture tests start a TLS sink, run
 * attempts on threads, and compare the sink's log with the report state, which is read in one
 * holding of its lock. The concurrency tests add gates and release files, so that settings
 * changes, triggers and cancellations land while an attempt is under way.
 */
#include "agent/report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "localstate/json_text.h"
#include "localstate/paths.h"
#include "test_servers.h"
#include "test_sink.h"
#include "testsupport.h"
#include "timing.h"
#include "upload/upload.h"

namespace tormel::agent {
namespace {

using tormel::testing::eventually;

using namespace std::chrono_literals;
using testing::scopedEnv;
using testing::toolProcess;
using json = nlohmann::json;

// 32 hexadecimal digits, repeated literally in the expected JSON and in the regular expression of
// the success test, so a change here has to be made there too.
const std::string kDevice = "0123456789abcdef0123456789abcdef";
// 8 GiB in total and 4 GiB available, that is 2^33 and 2^32. Cut to 32 bits, both would become 0,
// so a narrowing anywhere on the way to the body shows in the expected text.
const meminfo::memory kMemory{8589934592ull, 4294967296ull};

// The record's report state as it stands.
reportState::view seen(agent& record) {
  // The view is a copy taken in one holding of the lock. Two calls may see two different states,
  // so a test that compares several fields with each other keeps one view.
  return record.report.snapshot();
}

// A settings change as the settings page makes one, in one transaction.
void amend(agent& record, const std::function<void(localstate::settings&)>& edit) {
  // The edit runs while the report state's lock is held, so it must not call back into that state:
  // the mutex is not recursive. It works on a copy, which replaces the settings as a whole once
  // the decision returns.
  auto changed = record.report.change([&](const localstate::settings& current) {
    localstate::settings next = current;
    edit(next);
    return Result<localstate::settings>(next);
  });
  // A fatal assertion needs a function returning void, and it leaves only this function; the
  // calling test goes on.
  ASSERT_TRUE(changed);
}

// What an earlier attempt that failed with `text` leaves behind, with
// reporting on; that attempt's start, or nothing when it could not begin.
std::optional<wallClock::time_point> failedEarlier(agent& record, const std::string& text) {
  // Claims and finishes by hand, with no memory reading and no upload, so the sink's log stays as
  // it was. It needs reporting to be on and no attempt running, otherwise there is no claim.
  auto claimed = record.report.claim();
  if (!claimed) {
    return std::nullopt;
  }
  record.report.finish(makeError(text));
  // The claim's own time is what the view gives as lastAttempt, so callers can compare the two for
  // equality.
  return claimed->at;
}

// Sets TZ for the scope and makes the C library read it again.
class scopedZone {
 public:
  // Built in place inside the optional, then tzset() makes the C library take up the new TZ. The
  // variable belongs to the whole process, so the scope also affects other threads that format
  // local times.
  explicit scopedZone(const std::string& zone) : env_(std::in_place, "TZ", zone) { tzset(); }
  ~scopedZone() {
    // The environment has to be put back before tzset() runs. Left to the member's own destructor,
    // it would be restored only after this body, and the C library would keep the test's zone.
    env_.reset();
    tzset();
  }

 private:
  std::optional<scopedEnv> env_;
};

// Adds a fraction to a whole second: at(0, 999ms) is 0.999 seconds after the epoch, which the
// formatters must still print as second 0.
wallClock::time_point at(std::time_t seconds, std::chrono::milliseconds extra = 0ms) {
  return wallClock::from_time_t(seconds) + extra;
}

// Fractions are dropped, not rounded: 999 ms after the epoch still prints 00:00:00. The cases also
// cover a leap day and the last second of 2099.
TEST(formatUTC, WholeSecondsWithZ) {
  // A zone with an offset and summer time is set on purpose: UTC output must not follow it. Were
  // local time used, 1767323045 would come out as 04:04:05 instead of 03:04:05.
  scopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const std::vector<std::pair<wallClock::time_point, std::string>> cases = {
      {at(0), "1970-01-01T00:00:00Z"},          {at(0, 999ms), "1970-01-01T00:00:00Z"},
      {at(1767323045), "2026-01-02T03:04:05Z"}, {at(1782000000, 500ms), "2026-06-21T00:00:00Z"},
      {at(951782400), "2000-02-29T00:00:00Z"},  {at(4102444799), "2099-12-31T23:59:59Z"},
  };
  for (const auto& [when, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(formatUTC(when), expected);
    EXPECT_EQ(formatUTC(when).size(), 20u);
  }
}

// The offset has to be the one in force at the given instant, not a fixed one of the zone: the
// same CET zone gives +01:00 in January and +02:00 in June.
TEST(formatLocal, LocalZoneWithItsOffsetOrZ) {
  struct zoneCase {
    std::string zone;
    wallClock::time_point when;
    std::string expected;
  };
  // POSIX zone strings count hours west of Greenwich, so the sign is the reverse of the printed
  // offset: EST5 prints -05:00 and IST-5:30 prints +05:30. With EST5, 03:04:05 UTC on 2 January
  // becomes 22:04:05 on 1 January, so the date must move as well. The GMT0BST rows show that "Z"
  // depends on the offset at that time: winter is zero, summer is +01:00.
  const std::vector<zoneCase> cases = {
      {"UTC0", at(1767323045), "2026-01-02T03:04:05Z"},
      {"UTC0", at(1767323045, 750ms), "2026-01-02T03:04:05Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(1767323045), "2026-01-02T04:04:05+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(1782000000), "2026-06-21T02:00:00+02:00"},
      {"EST5", at(1767323045), "2026-01-01T22:04:05-05:00"},
      {"IST-5:30", at(1767323045), "2026-01-02T08:34:05+05:30"},
      {"NPT-5:45", at(1767323045), "2026-01-02T08:49:05+05:45"},
      {"NST3:30", at(1767323045), "2026-01-01T23:34:05-03:30"},
      {"GMT0BST,M3.5.0/1,M10.5.0", at(1767323045), "2026-01-02T03:04:05Z"},
      {"GMT0BST,M3.5.0/1,M10.5.0", at(1782000000), "2026-06-21T01:00:00+01:00"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.zone + " " + row.expected);
    // Lives for one row, so each row starts from the zone the process had before.
    scopedZone zone(row.zone);
    EXPECT_EQ(formatLocal(row.when), row.expected);
  }
}

TEST(encodeReport, CompactMembersInOrder) {
  // The largest 64-bit value must come out digit for digit. Passed through a double,
  // 18446744073709551615 would round up to 18446744073709551616.
  const std::vector<std::pair<ramReport, std::string>> cases = {
      {{kDevice, 8589934592ull, 4294967296ull, "2026-01-02T03:04:05Z"},
       R"({"device_id":"0123456789abcdef0123456789abcdef","total_bytes":8589934592,)"
       R"("available_bytes":4294967296,"reported_at":"2026-01-02T03:04:05Z"})"},
      {{"", 0, 0, ""}, R"({"device_id":"","total_bytes":0,"available_bytes":0,"reported_at":""})"},
      {{"d", std::numeric_limits<std::uint64_t>::max(), 1, "t"},
       R"({"device_id":"d","total_bytes":18446744073709551615,"available_bytes":1,)"
       R"("reported_at":"t"})"},
      // No real value holds these, but the writer's escaping still applies.
      {{"<a&b>\"\\", 1, 2, "x"},
       R"({"device_id":"\u003ca\u0026b\u003e\"\\","total_bytes":1,"available_bytes":2,)"
       R"("reported_at":"x"})"},
  };
  for (const auto& [report, expected] : cases) {
    EXPECT_EQ(encodeReport(report), expected);
  }
}

// Compares the whole text, so the order of the members, the absence of spaces and the defaults all
// count. A snapshot nobody has filled in already says interval 5 and "itself".
TEST(encodeSnapshot, TwelveMembersInOrder) {
  snapshot empty;
  EXPECT_EQ(encodeSnapshot(empty),
            R"({"enabled":false,"start_with_linux":false,"endpoint":"","total_bytes":0,)"
            R"("available_bytes":0,"last_attempt":"","last_success":"","last_error":"",)"
            R"("reporting":false,"interval_minutes":5,"started_by":"itself",)"
            R"("service_manager":false})");

  // Filled by position, so the values follow the order in which the members are declared. Each
  // text differs from the others, which makes two swapped members visible; the endpoint also
  // carries &, < and > to be escaped.
  snapshot full{true,
                true,
                "https://reports.example/api/ram/report?a=1&b=<2>",
                8589934592ull,
                4294967296ull,
                "2026-01-02T04:04:05+01:00",
                "2026-01-02T04:04:06+01:00",
                "server returned HTTP 503",
                true,
                5,
                startedBy::manager,
                true};
  EXPECT_EQ(encodeSnapshot(full),
            R"({"enabled":true,"start_with_linux":true,)"
            R"("endpoint":"https://reports.example/api/ram/report?a=1\u0026b=\u003c2\u003e",)"
            R"("total_bytes":8589934592,"available_bytes":4294967296,)"
            R"("last_attempt":"2026-01-02T04:04:05+01:00",)"
            R"("last_success":"2026-01-02T04:04:06+01:00",)"
            R"("last_error":"server returned HTTP 503","reporting":true,"interval_minutes":5,)"
            R"("started_by":"manager","service_manager":true})");
}

// Each of the two facts learned at start takes its own member, whatever the
// other says.
TEST(encodeSnapshot, StartedByAndServiceManagerAreIndependent) {
  // All four combinations of the two values. The expected tail starts at started_by and runs to
  // the closing brace, so a member added after service_manager fails here too.
  const struct {
    startedBy who;
    bool manager;
    const char* tail;
  } cases[] = {
      {startedBy::itself, false, R"("started_by":"itself","service_manager":false})"},
      {startedBy::itself, true, R"("started_by":"itself","service_manager":true})"},
      {startedBy::manager, false, R"("started_by":"manager","service_manager":false})"},
      {startedBy::manager, true, R"("started_by":"manager","service_manager":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    snapshot value;
    value.StartedBy = c.who;
    value.ServiceManager = c.manager;
    const std::string encoded = encodeSnapshot(value);
    // The piece put in front of the tail fixes what stands directly before started_by.
    EXPECT_TRUE(encoded.ends_with(std::string(R"("interval_minutes":5,)") + c.tail)) << encoded;
  }
}

// The snapshot is written out by hand; each text must come out as the JSON
// encoder writes it, escapes and all.
TEST(encodeSnapshot, TextsComeOutAsTheEncoderWritesThem) {
  // An array, not a pointer, because the text holds a NUL byte in its middle. Its size less one
  // drops the closing NUL and keeps the inner one; built from a pointer, the string would end
  // after "nul ".
  constexpr char kControls[] = "nul \0 tab \t newline \n del \x7f";
  // Covers the empty text, braces and a percent sign that a format string could trip over, JSON's
  // own escapes, HTML characters, control bytes, the line separators U+2028 and U+2029, and bytes
  // that are not valid UTF-8.
  const std::string texts[] = {
      "",
      "plain text ~ with {braces} and 100%",
      "quote \" and backslash \\",
      "<script>&amp;",
      std::string(kControls, sizeof kControls - 1),
      "caf\xC3\xA9 \xE2\x80\xA8 line \xE2\x80\xA9 para",
      "broken \xC3 utf-8 \xFF",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    snapshot value;
    // The same text goes into two members, so the escaping is checked in the middle of the object
    // at two separate places.
    value.Endpoint = text;
    value.LastError = text;
    // The comparison is of whole strings, so the members are added in the order in which the
    // snapshot writes them. A member added to the snapshot has to be added here at the same place.
    localstate::json tree = localstate::json::object();
    tree["enabled"] = false;
    tree["start_with_linux"] = false;
    tree["endpoint"] = text;
    tree["total_bytes"] = 0;
    tree["available_bytes"] = 0;
    tree["last_attempt"] = "";
    tree["last_success"] = "";
    tree["last_error"] = text;
    tree["reporting"] = false;
    tree["interval_minutes"] = 5;
    tree["started_by"] = "itself";
    tree["service_manager"] = false;
    EXPECT_EQ(encodeSnapshot(value), localstate::encodeJSON(tree, localstate::jsonLayout::compact));
  }
}

// Gives each test a directory, certificates and a TLS sink of its own. Tests point a record at one
// of the sink's paths, run attempts, then read the log; since the sink is new for each test, the
// log holds only that test's requests.
class reportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy and certificate variables of the shell that runs the tests could send uploads
    // elsewhere or change which roots count, so they have no value while a test runs.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_DIR"}) {
      env_.push_back(std::make_unique<scopedEnv>(name, std::nullopt));
    }
    // The CA has to be named in SSL_CERT_FILE before an attempt runs, or the sink's certificate
    // would not verify. The sink gets the certificate and key made under that CA.
    auto made = testing::makeCertificates(dir_.path(), {});
    ASSERT_TRUE(made);
    env_.push_back(std::make_unique<scopedEnv>("SSL_CERT_FILE", made->caFile));
    sink_ = std::make_unique<toolProcess>(
        "report_sink.py",
        std::vector<std::string>{"--log", log(), "--cert", made->certFile, "--key", made->keyFile});
    ASSERT_TRUE(sink_->started());
  }

  std::string log() const { return dir_ / "sink.jsonl"; }
  // Reads the log afresh at each call, which lets a test poll it while an attempt is still waiting
  // for its answer.
  std::vector<json> requests() const { return testing::readJsonLines(log()); }
  // Uses the port of the running sink, so it is of use only after SetUp has started it.
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(sink_->port()) + path;
  }

  // A record whose memory reading is fixed, reporting to the sink.
  std::unique_ptr<agent> makeAgent(const std::string& path, bool enabled = true) {
    // A record that starts with reporting on unless told otherwise, and with start-with-Linux off.
    // The empty paths give it no trust file of its own, so the roots come from the environment.
    localstate::settings loaded{kDevice, url(path), enabled, false};
    auto record = std::make_unique<agent>(loaded, localstate::paths{});
    // Replaced before any other thread knows the record; later replacements in the tests are
    // likewise made while no attempt runs.
    record->readMemory = [] { return Result<meminfo::memory>(kMemory); };
    return record;
  }

  // Runs reportOnce on a thread of its own, as every caller does.
  static void runAttempt(agent& record) {
    // Joining at once makes the attempt sequential for the test: when this returns, its outcome is
    // recorded and its request, if there was one, has been made.
    std::thread([&record] { record.reportOnce(); }).join();
  }

  // Declared first and so destroyed last: the sink's log, certificate and key are in this
  // directory, and sink_ goes before it.
  tormel::testing::tempDir dir_;
  std::vector<std::unique_ptr<scopedEnv>> env_;
  std::unique_ptr<toolProcess> sink_;
};

// Attempts started, cancelled and watched from several threads at once; the
// thread-sanitizer run selects these by name.
class reportConcurrency : public reportTest {};

// The memory figures are there without any attempt, because the snapshot takes a reading of its
// own. Times are empty texts until something has happened.
TEST_F(reportTest, ANewRecordHasNothingToShow) {
  auto record = makeAgent("/status/200");
  snapshot state = record->state();
  EXPECT_TRUE(state.Enabled);
  EXPECT_FALSE(state.StartWithLinux);
  EXPECT_EQ(state.Endpoint, url("/status/200"));
  EXPECT_EQ(state.TotalBytes, kMemory.total);
  EXPECT_EQ(state.AvailableBytes, kMemory.available);
  EXPECT_EQ(state.LastAttempt, "");
  EXPECT_EQ(state.LastSuccess, "");
  EXPECT_EQ(state.LastError, "");
  EXPECT_FALSE(state.Reporting);
  EXPECT_EQ(state.IntervalMinutes, 5);
  // Until run learns otherwise: started by itself, no manager to reach.
  EXPECT_EQ(state.StartedBy, startedBy::itself);
  EXPECT_FALSE(state.ServiceManager);
  EXPECT_FALSE(seen(*record).running);
  EXPECT_FALSE(seen(*record).pending);
}

TEST_F(reportTest, TheSnapshotCarriesWhatTheRecordLearnedAtStart) {
  auto record = makeAgent("/status/200");
  record->launchedBy = startedBy::manager;
  record->serviceManager = true;
  // Both ways to the snapshot must carry the two facts. tryState gives nothing while the lock is
  // held, and value() would then throw; here no other thread uses the record.
  for (const snapshot& state : {record->state(), record->tryState().value()}) {
    EXPECT_EQ(state.StartedBy, startedBy::manager);
    EXPECT_TRUE(state.ServiceManager);
  }
  record->launchedBy = startedBy::itself;
  record->serviceManager = false;
  for (const snapshot& state : {record->state(), record->tryState().value()}) {
    EXPECT_EQ(state.StartedBy, startedBy::itself);
    EXPECT_FALSE(state.ServiceManager);
  }
}

// Only the total is compared: the available amount may change between the two readings, while the
// total stays put.
TEST_F(reportTest, TheMemoryReadingDefaultsToProcMeminfo) {
  localstate::settings loaded{kDevice, url("/status/200"), false, false};
  agent record(loaded, localstate::paths{});
  Result<meminfo::memory> direct = meminfo::physicalRAM();
  ASSERT_TRUE(direct) << direct.error().text;
  EXPECT_EQ(record.state().TotalBytes, direct->total);
}

// A reading made for the snapshot is not an attempt, so its failure shows as zeros and leaves the
// last error empty.
TEST_F(reportTest, AFailedReadingShowsZeroInTheSnapshot) {
  auto record = makeAgent("/status/200");
  record->readMemory = [] { return Result<meminfo::memory>(makeError(meminfo::kBadValue)); };
  snapshot state = record->state();
  EXPECT_EQ(state.TotalBytes, 0u);
  EXPECT_EQ(state.AvailableBytes, 0u);
  EXPECT_EQ(state.LastError, "");
}

TEST_F(reportTest, ReportingOffChangesNothingAndSendsNothing) {
  auto record = makeAgent("/status/200");
  // Shows how far the attempt gets: with reporting off it must stop at the claim, before memory is
  // read.
  bool read = false;
  record->readMemory = [&read] {
    read = true;
    return Result<meminfo::memory>(kMemory);
  };
  // Comes before reporting is switched off, since a claim gives nothing once it is off. The time
  // and the error it leaves are what must survive unchanged.
  const auto earlier = failedEarlier(*record, "earlier");
  ASSERT_TRUE(earlier);
  amend(*record, [](localstate::settings& cfg) { cfg.Enabled = false; });
  runAttempt(*record);
  EXPECT_FALSE(read);
  const reportState::view after = seen(*record);
  EXPECT_FALSE(after.running);
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(after.lastAttempt, earlier);
  EXPECT_FALSE(after.lastSuccess);
  EXPECT_EQ(after.lastError, "earlier");
  EXPECT_TRUE(requests().empty());
}

TEST_F(reportTest, ASuccessfulAttemptPostsTheReportAndClearsTheError) {
  auto record = makeAgent("/status/200");
  // Leaves an error behind first; on a new record the empty last error after the attempt would
  // prove nothing.
  ASSERT_TRUE(failedEarlier(*record, "server returned HTTP 503"));
  // The two clock readings enclose the attempt, so its start, its end and the time in the body
  // must all lie between them.
  auto before = wallClock::now();
  runAttempt(*record);
  auto after = wallClock::now();

  const reportState::view ended = seen(*record);
  EXPECT_EQ(ended.lastError, "");
  ASSERT_TRUE(ended.lastAttempt);
  ASSERT_TRUE(ended.lastSuccess);
  EXPECT_GE(*ended.lastAttempt, before);
  EXPECT_LE(*ended.lastAttempt, *ended.lastSuccess);
  EXPECT_LE(*ended.lastSuccess, after);
  EXPECT_FALSE(ended.running);
  EXPECT_FALSE(ended.pending);

  std::vector<json> sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["path"], "/status/200");
  std::string body = sent[0]["body"];
  std::smatch parts;
  // The body is matched as raw text, not parsed, so that member order and compactness count. The
  // one group captures reported_at.
  const std::regex form(
      R"re(\{"device_id":"0123456789abcdef0123456789abcdef","total_bytes":8589934592,)re"
      R"re("available_bytes":4294967296,"reported_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"\})re");
  ASSERT_TRUE(std::regex_match(body, parts, form)) << body;
  std::string reportedAt = parts[1];
  // Compared as text, which works because these UTC texts have a fixed width and run from year to
  // second. Both ends are formatted too, since the body drops fractions: an attempt from 05.900 to
  // 05.950 reports second 05, which as an instant lies before its own start.
  EXPECT_TRUE(reportedAt == formatUTC(before) || reportedAt == formatUTC(after) ||
              (reportedAt > formatUTC(before) && reportedAt < formatUTC(after)))
      << reportedAt;

  snapshot state = record->state();
  EXPECT_EQ(state.LastError, "");
  // The snapshot shows the same instants as the state, in local form.
  EXPECT_EQ(state.LastAttempt, formatLocal(*ended.lastAttempt));
  EXPECT_EQ(state.LastSuccess, formatLocal(*ended.lastSuccess));
}

TEST_F(reportTest, LaterAttemptsResumeTheTLSSessionOfAnEarlierOne) {
  // Each attempt runs on a new thread, so a session can be resumed only if it is kept beyond the
  // thread that made it.
  auto record = makeAgent("/status/200");
  // The sink is new, so the first attempt has nothing it would accept to
  // resume, whatever the cases before left behind.
  const std::vector<std::pair<std::string, bool>> steps = {
      {"/status/200", false},
      {"/status/200", true},
      // Another endpoint on the same server changes nothing else.
      {"/status/204", true},
      {"/status/200", true},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& [path, resumed] = steps[i];
    SCOPED_TRACE("attempt " + std::to_string(i + 1) + " to " + path);
    // The first round sets the endpoint to what it already is; the third changes only the path, so
    // host and port stay the same.
    amend(*record, [&](localstate::settings& cfg) { cfg.Endpoint = url(path); });
    runAttempt(*record);
    EXPECT_EQ(seen(*record).lastError, "");
    std::vector<json> sent = requests();
    // One request per attempt, so the last log entry belongs to the attempt just made.
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent.back()["path"], path);
    EXPECT_EQ(sent.back()["session_reused"], resumed);
  }
}

// An agent under the user service manager gets no SSL_CERT_FILE of a
// shell: trust.pem is how it trusts the CA of a report server of its own.
// The roots here (file and directory) hold another CA only.
TEST_F(reportTest, TheTrustFileIsSeenAtTheNextAttempt) {
  // A second CA that did not sign the sink's certificate. With it as the only root, a successful
  // attempt can be due to the trust file alone.
  tormel::testing::tempDir other;
  auto otherCerts = testing::makeCertificates(other.path(), {});
  ASSERT_TRUE(otherCerts);
  ASSERT_EQ(::mkdir((other / "roots").c_str(), 0700), 0);
  // Takes the place of the fixture's value, which names the sink's CA and would make the first
  // step succeed.
  env_.push_back(std::make_unique<scopedEnv>("SSL_CERT_FILE", otherCerts->caFile));
  env_.push_back(std::make_unique<scopedEnv>("SSL_CERT_DIR", other / "roots"));
  // The CA that signed the sink's certificate, kept as text so that the steps can write it whole,
  // cut short or not at all.
  const std::string sinkCA = tormel::testing::readFile(dir_ / "ca.crt");

  tormel::testing::tempDir home;
  const localstate::paths where = localstate::pathsFor(home.path(), "", "");
  // mkdir makes one level at a time, so each parent stands before its child.
  for (const std::string& dir : {home / ".config", where.configDir, home / ".local",
                                 home / ".local/state", where.stateDir}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
  }
  agent record(localstate::settings{kDevice, url("/status/200"), true, false}, where);
  record.readMemory = [] { return Result<meminfo::memory>(kMemory); };
  const std::string trust = where.trustFile;
  // The prefix an upload failure carries: the method and the quoted URL, then the reason.
  const std::string post = "Post \"" + url("/status/200") + "\": ";

  struct step {
    const char* name;
    std::function<void()> change;
    std::string error;  // "" for success; a certificate failure when "certificate"
  };
  // The steps build on each other, each changing the file the one before left. Successes between
  // the failures show that a bad file does no lasting harm. Mode 0606 adds reading and writing for
  // others; cutting the PEM text at 200 characters keeps its BEGIN line and loses its END line.
  const std::vector<step> steps = {
      {"no trust file", [] {}, "certificate"},
      {"written after a failed attempt", [&] { tormel::testing::writeFile(trust, sinkCA, 0600); },
       ""},
      {"opened to others", [&] { ASSERT_EQ(::chmod(trust.c_str(), 0606), 0); },
       post + trust + " is writable by other users"},
      {"closed again", [&] { ASSERT_EQ(::chmod(trust.c_str(), 0600), 0); }, ""},
      {"broken", [&] { tormel::testing::writeFile(trust, sinkCA.substr(0, 200), 0600); },
       post + trust + ": line 1: BEGIN CERTIFICATE without its END"},
      {"holding no certificate", [&] { tormel::testing::writeFile(trust, "\n", 0600); },
       post + trust + ": no certificate in it"},
      {"repaired", [&] { tormel::testing::writeFile(trust, sinkCA, 0600); }, ""},
      {"removed", [&] { ASSERT_EQ(::unlink(trust.c_str()), 0); }, "certificate"},
  };
  // Counts the successes only. A failed step must leave the log as it was, since the attempt ends
  // before a request gets through.
  std::size_t sent = 0;
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    // Changes the file with the same record still in use, so the next attempt can succeed only by
    // reading the file again.
    s.change();
    runAttempt(record);
    const std::string error = seen(record).lastError;
    if (s.error.empty()) {
      EXPECT_EQ(error, "");
      ++sent;
    } else if (s.error == "certificate") {
      // The exact wording of a failed verification is the TLS library's, so only the prefix and
      // one word are required.
      EXPECT_THAT(error, ::testing::StartsWith(post));
      EXPECT_THAT(error, ::testing::HasSubstr("certificate"));
    } else {
      EXPECT_EQ(error, s.error);
    }
    EXPECT_EQ(requests().size(), sent);
    // The attempt's record: nothing was sent when the trust file stopped it.
    const json last = json::parse(record.history.recent().back());
    // The history's newest entry holds the same text as the last error, or "ok" for a success.
    EXPECT_EQ(last["outcome"], s.error.empty() ? "ok" : error);
    // True only for the rows that spell out the whole message, which are the ones where the trust
    // file itself was refused. The rows marked "certificate" do not start with the prefix, so
    // their body is not checked.
    if (s.error.starts_with(post)) {
      EXPECT_EQ(last["body"], "");
    }
  }
}

TEST_F(reportTest, StatusesOutside2xxAreFailuresThatKeepTheLastSuccess) {
  // Redirects are followed and the final answer counts: the third row is sent by a 302 to a 404
  // and records 404. A plain 300 is not followed and is recorded as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/status/503", "server returned HTTP 503"},
      {"/status/404", "server returned HTTP 404"},
      {"/redirect/302?to=/status/404", "server returned HTTP 404"},
      {"/status/300", "server returned HTTP 300"},
      {"/redirect/302", "server returned HTTP 404"},  // Location "/" answers 404
  };
  auto record = makeAgent("/status/204");
  // One success first, so that there is a time which the failures after it must leave alone.
  runAttempt(*record);
  const reportState::view first = seen(*record);
  ASSERT_EQ(first.lastError, "");
  ASSERT_TRUE(first.lastSuccess);
  const auto success = *first.lastSuccess;
  auto previousAttempt = *first.lastAttempt;
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    amend(*record, [&](localstate::settings& cfg) { cfg.Endpoint = url(path); });
    runAttempt(*record);
    const reportState::view after = seen(*record);
    EXPECT_EQ(after.lastError, text);
    EXPECT_EQ(after.lastSuccess, success);
    ASSERT_TRUE(after.lastAttempt);
    // Not strictly greater, since two attempts may start within one tick of the clock.
    EXPECT_GE(*after.lastAttempt, previousAttempt);
    EXPECT_FALSE(after.running);
    previousAttempt = *after.lastAttempt;
  }
}

TEST_F(reportTest, AnUnreadableMemoryRecordsItsMessageAndSendsNothing) {
  // Messages of different kinds, each recorded word for word without the "Post" prefix, because no
  // request was begun.
  const std::vector<std::string> messages = {meminfo::kUnavailable, meminfo::kBadValue,
                                             "open /proc/meminfo: No such file or directory"};
  auto record = makeAgent("/status/200");
  runAttempt(*record);
  const auto success = seen(*record).lastSuccess;
  ASSERT_TRUE(success);
  for (const auto& message : messages) {
    SCOPED_TRACE(message);
    record->readMemory = [message] { return Result<meminfo::memory>(makeError(message)); };
    auto before = wallClock::now();
    runAttempt(*record);
    const reportState::view after = seen(*record);
    EXPECT_EQ(after.lastError, message);
    ASSERT_TRUE(after.lastAttempt);
    // The attempt counts as made although nothing was sent: its start is recorded when it is
    // claimed, before the reading.
    EXPECT_GE(*after.lastAttempt, before);
    EXPECT_EQ(after.lastSuccess, success);
    EXPECT_FALSE(after.running);
    EXPECT_FALSE(after.pending);
    snapshot state = record->state();
    EXPECT_FALSE(state.Reporting);
    EXPECT_EQ(state.LastError, message);
    // The snapshot reads through the same function and so fails as well, showing zero.
    EXPECT_EQ(state.TotalBytes, 0u);
  }
  // The one request is that of the successful attempt at the top.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(reportConcurrency, ASettingsChangeDuringAnAttemptDoesNotAffectIt) {
  auto record = makeAgent("/status/200");
  // One mutex and one condition variable serve both directions: the reading announces itself
  // through one flag and waits for the other. Each wait tests its flag, so an early or spurious
  // wake-up does no harm.
  std::mutex gate;
  std::condition_variable changed;
  bool reading = false, released = false;
  // The reading holds no lock, so the change below can go in meanwhile.
  record->readMemory = [&] {
    std::unique_lock lock(gate);
    reading = true;
    changed.notify_all();
    // The limit lets the attempt go on by itself if the release never comes, so the join cannot
    // hang here.
    changed.wait_for(lock, 10s, [&] { return released; });
    return Result<meminfo::memory>(kMemory);
  };
  std::thread attempt([&] { record->reportOnce(); });
  {
    std::unique_lock lock(gate);
    // Once the reading has begun, the claim has already been made with the old device ID and
    // endpoint. Changing the settings any earlier could slip in before the claim and prove
    // nothing.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return reading; }));
  }
  // Both values differ from what was claimed, and the new path would answer 503, so a late look at
  // the settings would show in the path, the body and the last error.
  amend(*record, [&](localstate::settings& cfg) {
    cfg.DeviceID = "ffffffffffffffffffffffffffffffff";
    cfg.Endpoint = url("/status/503");
  });
  {
    std::lock_guard lock(gate);
    released = true;
  }
  changed.notify_all();
  attempt.join();

  EXPECT_EQ(seen(*record).lastError, "");
  std::vector<json> sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/status/200");
  EXPECT_THAT(sent[0]["body"].get<std::string>(), ::testing::HasSubstr(kDevice));
}

TEST_F(reportConcurrency, SimultaneousTriggersMakeExactlyOneUpload) {
  // The sink holds its answer until this file exists, which keeps the one attempt running for as
  // long as the test needs.
  std::string release = dir_ / "release";
  auto record = makeAgent("/hold?until=" + release);
  const auto earlier = failedEarlier(*record, "earlier failure");
  ASSERT_TRUE(earlier);
  constexpr int kTriggers = 100;
  std::atomic<int> ready{0}, returned{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> triggers;
  for (int i = 0; i < kTriggers; ++i) {
    triggers.emplace_back([&] {
      ++ready;
      // All threads wait here until the last one is ready, so that the calls arrive as close
      // together as possible and not one after another as threads start.
      while (!go.load()) {
        std::this_thread::yield();
      }
      record->reportOnce();
      ++returned;
    });
  }
  ASSERT_TRUE(eventually([&] { return ready.load() == kTriggers; }, 10s));
  // From here 100 calls compete for one claim: 99 find it taken and return, one goes on to the
  // sink.
  go = true;
  // All but the one that proceeds return at once; that one waits at the sink.
  bool othersDone = eventually([&] { return returned.load() == kTriggers - 1; }, 10s);
  bool sinkReached = eventually([&] { return !requests().empty(); }, 10s);
  // Taken while the answer is held back, so it shows an attempt under way: reporting is on, the
  // new start is there, and the earlier error still stands because only the end of an attempt
  // replaces it.
  snapshot meanwhile = record->state();
  const std::optional<wallClock::time_point> attemptMeanwhile = seen(*record).lastAttempt;
  // Lets the sink answer. It has to come before the joins, since the thread with the attempt ends
  // only after that.
  tormel::testing::writeFile(release, "");
  for (auto& thread : triggers) {
    thread.join();
  }
  // Checked only after the joins: a failed fatal assertion returns from the test, and destroying a
  // thread that is still joinable ends the process.
  ASSERT_TRUE(othersDone);
  ASSERT_TRUE(sinkReached);
  EXPECT_TRUE(meanwhile.Reporting);
  EXPECT_NE(meanwhile.LastAttempt, "");
  // Compared as instants, not as the snapshot's texts: both starts may fall within the same second
  // and would then read alike.
  EXPECT_NE(attemptMeanwhile, earlier);
  EXPECT_EQ(meanwhile.LastSuccess, "");
  EXPECT_EQ(meanwhile.LastError, "earlier failure");

  EXPECT_EQ(requests().size(), 1u);
  snapshot after = record->state();
  EXPECT_FALSE(after.Reporting);
  EXPECT_NE(after.LastSuccess, "");
  EXPECT_EQ(after.LastError, "");
}

TEST_F(reportConcurrency, FiringPendingEndsAWaitingAttemptAtOnce) {
  auto record = makeAgent("/silent");
  std::atomic<bool> finished{false};
  std::thread attempt([&] {
    record->reportOnce();
    finished = true;
  });
  // Waits for the request to be in the log, so the cancellation meets an attempt that is waiting
  // for its answer and not one still connecting.
  ASSERT_TRUE(eventually([&] { return !requests().empty(); }, 10s));
  const reportState::view waiting = seen(*record);
  ASSERT_TRUE(waiting.running);
  ASSERT_TRUE(waiting.pending);
  // Switching reporting off is what fires the cancellation. The attempt then ends itself and lets
  // go of the handle, which the checks at the end confirm.
  amend(*record, [](localstate::settings& cfg) { cfg.Enabled = false; });
  // Left alone, the silent sink holds the attempt to its deadline, which
  // ends it with a text of its own: the cancellation shows in the text.
  bool ended = eventually([&] { return finished.load(); }, upload::kAttemptLimit + 2s);
  attempt.join();
  ASSERT_TRUE(ended);
  const reportState::view after = seen(*record);
  // With the deadline as the cause, the text would speak of the 8-second limit instead.
  EXPECT_EQ(after.lastError, "Post \"" + url("/silent") + "\": request canceled");
  EXPECT_FALSE(after.lastSuccess);
  EXPECT_FALSE(after.running);
  EXPECT_FALSE(after.pending);
}

TEST_F(reportTest, ARefusedRedirectIsRecordedAndNothingGoesThere) {
  // A plain-http listener on the loopback interface, beside the https sink.
  const std::string plainLog = dir_ / "plain.jsonl";
  toolProcess plain("report_sink.py", {"--log", plainLog});
  ASSERT_TRUE(plain.started());
  const std::string general =
      "redirect refused: a report goes only to https, or to plain http on a loopback host";
  const std::string downgrade = "redirect refused: from https to plain http";
  struct refusedCase {
    std::string target;
    std::string why;
  };
  // From an https endpoint even a loopback target over plain http is a downgrade, though the
  // general rule would allow such a host. A scheme that is neither http nor https gets the general
  // text.
  std::vector<refusedCase> cases = {
      {"http://127.0.0.1:" + std::to_string(plain.port()) + "/report", downgrade},
      {"http://localhost:" + std::to_string(plain.port()) + "/report", downgrade},
      {"ftp://127.0.0.1:1/report", general},
  };
  // Adds a host name from the hosts file when there is one; without it the test runs with the
  // three fixed targets.
  if (auto name = testing::hostsFileName()) {
    cases.push_back(
        {"http://" + *name + ":" + std::to_string(plain.port()) + "/report", downgrade});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto record = makeAgent("/redirect/307?to=" + c.target);
    runAttempt(*record);
    // The URL in the message is the refused target, not the endpoint the attempt began with.
    EXPECT_EQ(seen(*record).lastError, "Post \"" + c.target + "\": " + c.why);
    EXPECT_FALSE(seen(*record).lastSuccess);
    EXPECT_EQ(record->state().LastError, seen(*record).lastError);
  }
  EXPECT_TRUE(testing::readJsonLines(plainLog).empty());
  // Each case reaches the https sink once, for the request that was redirected, and the plain
  // listener's log stays empty.
  EXPECT_EQ(requests().size(), cases.size());
}

TEST_F(reportTest, ASinkThatNeverAnswersFailsByTheDeadline) {
  auto record = makeAgent("/silent");
  // The steady clock, because a duration must not change when the system time is set.
  auto start = std::chrono::steady_clock::now();
  runAttempt(*record);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(seen(*record).lastError,
            "Post \"" + url("/silent") + "\": deadline exceeded (8-second limit of an attempt)");
  // The text names the deadline; the time shows it was not cut short.
  EXPECT_GE(took, 7900ms);
  EXPECT_FALSE(seen(*record).lastSuccess);
  // A single request: an attempt that runs out of time is not tried again.
  EXPECT_EQ(requests().size(), 1u);
}

// The status decides the outcome, so the attempt need not take in the rest of a long answer.
TEST_F(reportTest, ALargeAnswerIsSuccessAfterItsFirstKilobyte) {
  auto record = makeAgent("/big");
  runAttempt(*record);
  EXPECT_EQ(seen(*record).lastError, "");
  EXPECT_TRUE(seen(*record).lastSuccess);
  // The sink could not write the whole body: the attempt stopped reading.
  const std::string noted = log() + ".big";
  // The note is whole once its line has ended.
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::fileExists(noted) && testing::readFile(noted).ends_with('\n'); }, 8s));
  // The sink writes this note in a file beside its log. It may come after the attempt has ended,
  // hence the wait for a finished line above.
  EXPECT_EQ(testing::readFile(noted), "cut\n");
}

TEST_F(reportTest, ReportedAtIsUTCWhileTheSnapshotIsLocal) {
  // A zone ahead of UTC, UTC itself, one behind and one with a half-hour offset, each with the
  // ending its local times must carry.
  const std::vector<std::pair<std::string, std::string>> zones = {
      {"CET-1", "+01:00"}, {"UTC0", "Z"}, {"EST5", "-05:00"}, {"IST-5:30", "+05:30"}};
  for (const auto& [zoneName, suffix] : zones) {
    SCOPED_TRACE(zoneName);
    scopedZone zone(zoneName);
    auto record = makeAgent("/status/200");
    // The log goes on growing from row to row, so each row counts from where it stood.
    size_t before = requests().size();
    runAttempt(*record);
    std::vector<json> sent = requests();
    ASSERT_EQ(sent.size(), before + 1);
    std::string body = sent.back()["body"];
    std::string reportedAt = json::parse(body)["reported_at"];
    // "2026-01-02T03:04:05Z" has 20 characters. A numeric offset takes six in place of the "Z",
    // which makes the 25 expected of local texts below.
    EXPECT_EQ(reportedAt.size(), 20u);
    EXPECT_EQ(reportedAt.back(), 'Z');

    snapshot state = record->state();
    for (const std::string& shown : {state.LastAttempt, state.LastSuccess}) {
      ASSERT_GE(shown.size(), 20u);
      EXPECT_TRUE(shown.ends_with(suffix)) << shown;
      EXPECT_EQ(shown.size(), suffix == "Z" ? 20u : 25u) << shown;
    }
    // The body is built between the attempt's start and its end.
    const reportState::view ended = seen(*record);
    ASSERT_TRUE(ended.lastAttempt && ended.lastSuccess);
    // Texts of equal width in UTC sort as their times do. Both ends are cut to whole seconds like
    // the body's time, so equality is allowed.
    EXPECT_LE(formatUTC(*ended.lastAttempt), reportedAt);
    EXPECT_LE(reportedAt, formatUTC(*ended.lastSuccess));
  }
}

TEST_F(reportTest, StartReportRunsAnAttemptOnAThreadOfItsOwn) {
  // Never freed, like the agent's own record: the detached attempt may
  // still be finishing when the test ends. Held by a static so that it stays
  // reachable, which tells the leak checker it is kept on purpose.
  static agent* record = nullptr;
  // Ownership passes from the unique_ptr to the static pointer, and nothing deletes the record
  // afterwards.
  record = makeAgent("/status/200").release();
  // Returns without waiting for the attempt, so its end has to be polled for.
  record->startReport(trigger::send);
  ASSERT_TRUE(eventually(
      [&] {
        // Both conditions are needed: before the attempt is claimed, reporting is false as well,
        // and only the recorded success tells the end from the beginning.
        snapshot state = record->state();
        return !state.Reporting && !state.LastSuccess.empty();
      },
      10s));
  EXPECT_EQ(requests().size(), 1u);
}

// Set on the thread that polls the snapshot, whose memory readings are no
// report attempts.
thread_local bool polling = false;

// Triggers, snapshots and cancellations from many threads for a while.
struct triggerStorm {
  // 12 threads with 40 calls each make 480 calls, the number the first storm test expects to have
  // returned.
  static constexpr int kTriggerThreads = 12;
  static constexpr int kTriggersEach = 40;

  explicit triggerStorm(agent& record) : record_(record) {}

  // Runs the triggers, with one thread polling the snapshot meanwhile and,
  // when cancel is set, one switching reporting off and on again, which
  // cancels the attempt under way.
  void run(bool cancel) {
    // go holds the triggers back until all threads exist; done stops the poller and the canceller,
    // and is set only after the last trigger thread has ended.
    std::atomic<bool> go{false}, done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kTriggerThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) {
          std::this_thread::yield();
        }
        for (int n = 0; n < kTriggersEach; ++n) {
          record_.reportOnce();
          ++returned;
          // Pauses of 0 to 1200 microseconds, shifted by thread and round so that the threads do
          // not fall into step: thread 3 in round 5 gives 8 % 7 = 1, hence 200 microseconds.
          std::this_thread::sleep_for(std::chrono::microseconds(200 * ((i + n) % 7)));
        }
      });
    }
    std::thread poller([&] {
      // The flag is per thread, so it marks only the poller's readings and the trigger threads
      // still see false.
      polling = true;
      while (!done.load()) {
        // Only this thread appends to the vector. A test may read it once run has returned,
        // because the poller has been joined by then.
        snapshots.push_back(record_.state());
        std::this_thread::sleep_for(1ms);
      }
    });
    // Left empty without cancelling; an empty thread is not joinable, which is how the end of run
    // knows whether there is one to join.
    std::thread canceller;
    if (cancel) {
      canceller = std::thread([&] {
        while (!done.load()) {
          // Off fires the cancellation, on again lets the next trigger claim. Since done is tested
          // only before the pair, reporting is on when the thread ends.
          amend(record_, [](localstate::settings& cfg) { cfg.Enabled = false; });
          amend(record_, [](localstate::settings& cfg) { cfg.Enabled = true; });
          std::this_thread::sleep_for(3ms);
        }
      });
    }
    go = true;
    for (auto& thread : threads) {
      thread.join();
    }
    done = true;
    poller.join();
    if (canceller.joinable()) {
      canceller.join();
    }
  }

  agent& record_;
  std::atomic<int> returned{0};
  std::vector<snapshot> snapshots;
};

TEST_F(reportConcurrency, ManyTriggeringThreadsMakeOneAttemptAtATime) {
  testing::heldSink sink(15ms);
  agent record(localstate::settings{kDevice, sink.url(), true, false}, localstate::paths{});
  std::atomic<int> readings{0};
  // Both attempts and snapshots read memory through this function, so the poller's calls are left
  // out to count attempts alone.
  record.readMemory = [&] {
    readings += polling ? 0 : 1;
    return Result<meminfo::memory>(kMemory);
  };

  triggerStorm storm(record);
  storm.run(false);

  EXPECT_EQ(storm.returned.load(), triggerStorm::kTriggerThreads * triggerStorm::kTriggersEach);
  // Every attempt that began reached the sink, and never two at once.
  EXPECT_GE(readings.load(), 1);
  // Equal numbers mean that each attempt which got as far as its reading sent exactly one request.
  EXPECT_EQ(sink.targets().size(), static_cast<std::size_t>(readings.load()));
  EXPECT_EQ(sink.mostAtOnce(), 1);
  for (const snapshot& seen : storm.snapshots) {
    // Nothing is cancelled in this run, so no snapshot may show an error at any moment.
    ASSERT_EQ(seen.LastError, "");
    // The running mark and the start time are seen together: a snapshot that shows an attempt
    // under way must already have its start.
    if (seen.Reporting) {
      ASSERT_NE(seen.LastAttempt, "");
    }
  }
  const reportState::view after = seen(record);
  EXPECT_FALSE(after.running);
  EXPECT_FALSE(after.pending);
  EXPECT_TRUE(after.lastSuccess);
}

TEST_F(reportConcurrency, CancellingWhileTriggersArriveLeavesOnlyWholeOutcomes) {
  // 200 ms against the canceller's pause of 3 ms, so that the cancellation comes well before an
  // answer can.
  testing::heldSink sink(200ms);
  const std::string endpoint = sink.url();
  agent record(localstate::settings{kDevice, endpoint, true, false}, localstate::paths{});
  record.readMemory = [] { return Result<meminfo::memory>(kMemory); };

  triggerStorm storm(record);
  storm.run(true);

  const std::string canceled = "Post \"" + endpoint + "\": request canceled";
  std::size_t failures = 0;
  for (const snapshot& seen : storm.snapshots) {
    if (!seen.LastError.empty()) {
      // A snapshot shows either no error or this whole text, not a mixture and no other failure.
      ASSERT_EQ(seen.LastError, canceled);
      ++failures;
    }
  }
  // Without at least one cancelled attempt among the snapshots, the loop above would have checked
  // nothing.
  EXPECT_GT(failures, 0u);
  const reportState::view after = seen(record);
  EXPECT_FALSE(after.running);
  EXPECT_FALSE(after.pending);
  // The canceller keeps going until the last trigger has returned, so the last attempt is cut
  // short too and its error is the one that remains.
  EXPECT_EQ(record.state().LastError, canceled);
}

}  // namespace
}  // namespace tormel::agent
