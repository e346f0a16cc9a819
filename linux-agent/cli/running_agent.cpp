/*
 * Finds the user's agent by two independent signs, the holder of the flock on the lock file and a
 * session whose port is served by a listener of this user's, and brings it to an end. The stop
 * goes to the agent's own API first and by SIGTERM to the lock's holder when that fails or does
 * not suffice. Whether it worked is judged by repeating the same search until it finds nothing. No
 * result is kept between searches: each reads the lock table and the session file anew, so a pid
 * or port is only as fresh as the search it came from.
 */
#include "cli/running_agent.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/output.h"
#include "base/sys.h"
#include "base/terminal_text.h"
#include "cli/listener_owner.h"
#include "cli/local_client.h"
#include "localstate/files.h"
#include "localstate/json_text.h"

namespace tormel::cli {

namespace {

using namespace std::chrono_literals;

// Far more locks than a machine holds; the table is read whole.
constexpr std::size_t kLockTableLimit = std::size_t{16} << 20;
// Each round repeats the whole search, so a wait of 3 s makes about 60 of them at most.
constexpr auto kGonePollInterval = 50ms;

// The whole text has to be the number. from_chars stops at the first character that does not fit,
// so "4242x" leaves end short of the text's end and is refused, as are an empty text and a value
// too large for the type.
template <typename number>
std::optional<number> parsedNumber(std::string_view text, int base) {
  number value{};
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (failed != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The words are views into the text behind line and must not outlive it.
std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) {
      break;
    }
    // The last word has no blank after it: find_first_of then gives npos, which min turns into the
    // line's size, and the loop ends.
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

// "fe:00:10954447": major and minor in hexadecimal, the inode in decimal.
bool namesFile(std::string_view id, dev_t device, ino_t inode) {
  const std::size_t first = id.find(':');
  // Without a first colon npos is passed on, since first + 1 would wrap to 0 and search from the
  // start again.
  const std::size_t second = first == std::string_view::npos ? first : id.find(':', first + 1);
  if (second == std::string_view::npos) {
    return false;
  }
  const auto major = parsedNumber<unsigned>(id.substr(0, first), 16);
  const auto minor = parsedNumber<unsigned>(id.substr(first + 1, second - first - 1), 16);
  const auto number = parsedNumber<ino_t>(id.substr(second + 1), 10);
  return major && minor && number && *major == ::major(device) && *minor == ::minor(device) &&
         *number == inode;
}

std::optional<pid_t> lockHolder(const std::string& lockFile) {
  // Not through a link: the agent's lock is the file itself.
  auto info = sys::linkStatus(lockFile);
  if (!info || !S_ISREG(info->st_mode)) {
    return std::nullopt;
  }
  auto table = localstate::readWholeFile("/proc/locks", kLockTableLimit);
  if (!table) {
    return std::nullopt;
  }
  // The table lists no paths, so the file is looked up by its device and inode.
  return flockHolder(*table, info->st_dev, info->st_ino);
}

// A session file can outlive its agent, so it counts only when a listener of this user's is behind
// the port in its address.
std::optional<std::pair<localstate::session, unsigned short>> liveSession(
    const localstate::paths& where) {
  auto text = localstate::readWholeFile(where.sessionFile);
  if (!text) {
    return std::nullopt;
  }
  auto current = localstate::decodeSession(*text);
  if (!current) {
    return std::nullopt;
  }
  auto port = localstate::pagePort(current->URL);
  if (!port || !checkOwnListener(*port)) {
    return std::nullopt;
  }
  return std::make_pair(std::move(*current), *port);
}

// Gone means that both signs have vanished, the lock and the listener. The clock is read only
// after a search that still found the agent, so at least one search is made even with a limit of
// zero.
bool goneWithin(const localstate::paths& where, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (findRunningAgent(where)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kGonePollInterval);
  }
  return true;
}

// SIGTERM ends the agent in order. Only a process of this user's gets it:
// run as root, kill would reach anyone's.
bool terminate(pid_t pid) {
  auto info = sys::pathStatus(fmt::format("/proc/{}", pid));
  // kill takes 0 and negative numbers as process groups, so they must not get through.
  if (pid <= 0 || !info || info->st_uid != ::getuid()) {
    return false;
  }
  return ::kill(pid, SIGTERM) == 0;
}

}  // namespace

std::optional<pid_t> flockHolder(std::string_view procLocks, dev_t device, ino_t inode) {
  while (!procLocks.empty()) {
    const std::size_t end = procLocks.find('\n');
    const std::string_view line = procLocks.substr(0, end);
    // The line is taken off before it is judged; otherwise the continue below would meet the same
    // line forever.
    procLocks.remove_prefix(end == std::string_view::npos ? procLocks.size() : end + 1);
    // "18: FLOCK  ADVISORY  WRITE 25921 fe:00:10954447 0 EOF"
    const std::vector<std::string_view> words = wordsOf(line);
    // In the sample line words[4] is 25921 and words[5] is fe:00:10954447. A waiter's line has
    // "->" as words[1] and so drops out here; the size check comes first because a cut line has no
    // words[5].
    if (words.size() < 6 || words[1] != "FLOCK" || !namesFile(words[5], device, inode)) {
      continue;
    }
    if (auto pid = parsedNumber<pid_t>(words[4], 10); pid && *pid > 0) {
      return pid;
    }
  }
  return std::nullopt;
}

// port means something only when session is set; with the lock alone it stays 0.
std::optional<runningAgent> findRunningAgent(const localstate::paths& where) {
  runningAgent found;
  found.pid = lockHolder(where.lockFile);
  if (auto live = liveSession(where)) {
    found.session = std::move(live->first);
    found.port = live->second;
  }
  if (!found.pid && !found.session) {
    return std::nullopt;
  }
  return found;
}

Status endRunningAgent(const localstate::paths& where) {
  auto found = findRunningAgent(where);
  if (!found) {
    return {};
  }
  bool asked = false;
  if (found->session) {
    auto reply =
        askAgent(*found->session, "/api/exit?reason=uninstall", localstate::json::object());
    // With a lock holder, a refusal or a call that failed leads on to SIGTERM below. A failed call
    // without a holder leaves asked false and ends in the last search.
    if (reply && reply->status >= 200 && reply->status <= 299) {
      asked = true;
    } else if (!found->pid && reply) {
      // Nothing holds the lock and the listener refuses the stop: another
      // program of the user's took the port of an agent long gone. It is
      // left alone, and the uninstall goes on.
      std::string line =
          fmt::format("Could not stop the running agent: local agent returned HTTP {}: {}",
                      reply->status, text::terminalText(reply->body));
      if (!line.ends_with('\n')) {
        line.push_back('\n');
      }
      writeTo(stdout, line);
      return {};
    }
  }
  if (!asked && found->pid) {
    asked = terminate(*found->pid);
  }
  // When neither request got through there is nothing to wait for, and the wait is skipped.
  if (asked && goneWithin(where, kAgentEndWait)) {
    return {};
  }
  // An agent that took the stop but is still there (stuck on its way out)
  // gets the signal too.
  if (auto still = findRunningAgent(where);
      still && still->pid && terminate(*still->pid) && goneWithin(where, kAgentEndWait)) {
    return {};
  }
  // The agent may have gone just after a wait ran out, so one more search decides between success
  // and the error.
  auto still = findRunningAgent(where);
  if (!still) {
    return {};
  }
  // A search result has at least one of the two signs, so without a pid the session is set and
  // port is valid below.
  if (still->pid) {
    return makeError(fmt::format(
        "an agent of this user still runs (pid {}) and could not be stopped", *still->pid));
  }
  return makeError(fmt::format(
      "an agent of this user still runs at http://127.0.0.1:{}/ and could not be stopped",
      still->port));
}

}  // namespace tormel::cli
