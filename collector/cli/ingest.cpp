/*
 * Takes a posted report from request to answer: the body is decoded, its client and device are
 * held to the flood limits, and what passes goes to the writer, whose outcome becomes the status.
 * Decoding comes first because the device limit needs the id from the body. A fixed table of slots
 * recognises a device's repeat of its last admitted report. mu_ guards the limits and that table
 * together; the counters are atomics and need no lock.
 */
#include "cli/ingest.h"

#include <algorithm>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "report/decode.h"
#include "report/encode.h"

namespace tormel::collector {
namespace {

constexpr std::size_t kAdmittedSlots = 65536;

answer errorAnswer(int status, std::string_view text) {
  answer reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = encodeErrorBody(text);
  return reply;
}

answer retryAnswer(int status, std::chrono::seconds after, std::string_view text) {
  answer reply = errorAnswer(status, text);
  // A wait of 0 seconds is sent as 1, so a refused client is not told to come back at once.
  reply.headers.emplace_back("Retry-After", std::to_string(std::max<long long>(1, after.count())));
  return reply;
}

// The list's fields as the limits read them.
std::vector<std::string_view> forwardedFields(const std::optional<std::string>& header) {
  std::vector<std::string_view> fields;
  if (header) {
    fields.emplace_back(*header);
  }
  return fields;
}

}  // namespace

std::string countsText(const ingestCounts& counts) {
  return "accepted " + std::to_string(counts.accepted) + ", duplicate " +
         std::to_string(counts.duplicate) + ", invalid " + std::to_string(counts.invalid) +
         ", throttled " + std::to_string(counts.throttled) + ", unavailable " +
         std::to_string(counts.unavailable) + ", rejected " + std::to_string(counts.rejected);
}

// The argument before must be the older snapshot: the counts are unsigned, so 3 - 5 would wrap to
// 2^64 - 2. Values meet fields by position, so their order must follow the struct.
ingestCounts countsSince(const ingestCounts& now, const ingestCounts& before) {
  return {now.accepted - before.accepted,       now.duplicate - before.duplicate,
          now.invalid - before.invalid,         now.throttled - before.throttled,
          now.unavailable - before.unavailable, now.rejected - before.rejected};
}

reportIngest::reportIngest(batchWriter& writer, const trustedProxies& proxies,
                           const floodConfig& limits, const hashKey& key)
    : writer_(writer),
      proxies_(proxies),
      key_(key),
      limits_(limits, key),
      admitted_(kAdmittedSlots) {}

// Two devices may share a slot. The whole id is stored and compared, so a clash makes the older
// device forgotten but does not mistake one for the other.
std::size_t reportIngest::slotOf(std::string_view deviceId) const {
  return static_cast<std::size_t>(sipHash(key_, deviceId) % admitted_.size());
}

bool reportIngest::isLastAdmitted(std::string_view deviceId, std::string_view reportedAt) const {
  const admittedReport& slot = admitted_[slotOf(deviceId)];
  // The lengths are compared first because std::equal is given no end for the slot's arrays; a
  // longer text would read past them.
  return deviceId.size() == slot.deviceId.size() && reportedAt.size() == slot.reportedAt.size() &&
         std::equal(deviceId.begin(), deviceId.end(), slot.deviceId.begin()) &&
         std::equal(reportedAt.begin(), reportedAt.end(), slot.reportedAt.begin());
}

void reportIngest::rememberAdmitted(std::string_view deviceId, std::string_view reportedAt) {
  admittedReport& slot = admitted_[slotOf(deviceId)];
  // The decoder has held both to their fixed lengths.
  if (deviceId.size() == slot.deviceId.size() && reportedAt.size() == slot.reportedAt.size()) {
    std::copy(deviceId.begin(), deviceId.end(), slot.deviceId.begin());
    std::copy(reportedAt.begin(), reportedAt.end(), slot.reportedAt.begin());
  }
}

void reportIngest::handle(requestInfo request, completion done) {
  if (request.method != "POST") {
    // GETs are the read side's (serve hands them there); none is a report.
    done(errorAnswer(404, "not found"));
    return;
  }
  const std::optional<ipAddress> peer = parseIpAddress(request.peerAddress);
  decodedReport report = decodeReport(request.body, static_cast<std::int64_t>(std::time(nullptr)));
  if (!report) {
    invalid_.fetch_add(1, std::memory_order_relaxed);
    done(errorAnswer(400, report.fault().text));
    return;
  }
  if (peer) {
    const std::vector<std::string_view> fields = forwardedFields(request.forwardedFor);
    const ipAddress client = clientAddress(*peer, fields, proxies_);
    // One lock spans the limit's decision and the slot's update, so no other thread's report for
    // this device can come between them.
    std::lock_guard lock(mu_);
    const admission admitted =
        limits_.admit(client, report->deviceId, std::chrono::steady_clock::now());
    // An exact repeat is let through when the device limit refused it; a refusal by another limit
    // stands even for a repeat.
    if (admitted.admitted()) {
      // Remembered before the writer has answered, so a report that ends in 503 may be sent again
      // at once.
      rememberAdmitted(report->deviceId, report->reportedAt);
    } else if (admitted.refusedBy != floodLimit::device ||
               !isLastAdmitted(report->deviceId, report->reportedAt)) {
      throttled_.fetch_add(1, std::memory_order_relaxed);
      done(retryAnswer(429, admitted.retryAfter, "too many reports; try again later"));
      return;
    }
  }
  // A peer the server could not name (never so for a TCP peer) is not
  // limited rather than refused: the writer's own bound still holds.
  writer_.submit(report.value(), [this, done = std::move(done)](writeAnswer written) {
    // This runs when the writer answers and uses the object's counters, so the object must outlive
    // the reports still waiting; runServe stops the writer before either goes.
    switch (written.outcome) {
      case writeOutcome::stored:
        accepted_.fetch_add(1, std::memory_order_relaxed);
        done(answer{204, {}, {}});
        return;
      case writeOutcome::duplicate:
        duplicate_.fetch_add(1, std::memory_order_relaxed);
        done(answer{204, {}, {}});
        return;
      case writeOutcome::rejected:
        rejected_.fetch_add(1, std::memory_order_relaxed);
        done(errorAnswer(400, "body: the database refuses this report"));
        return;
      case writeOutcome::unavailable:
        break;
    }
    unavailable_.fetch_add(1, std::memory_order_relaxed);
    done(retryAnswer(503, written.retryAfter, "the database cannot take reports now"));
  });
}

// The counters are read one by one, so they may be from slightly different moments. A report is
// counted before its answer is given, so whoever holds the answer finds it here.
ingestCounts reportIngest::counts() const {
  return {accepted_.load(),  duplicate_.load(),   invalid_.load(),
          throttled_.load(), unavailable_.load(), rejected_.load()};
}

}  // namespace tormel::collector
