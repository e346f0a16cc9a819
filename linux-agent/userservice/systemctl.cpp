/*
 * Turns a unitCommand into a fixed systemctl argument list, runs it through runAndWait, and folds
 * a failed start, a death by signal or a nonzero exit into one error text. The capturing variant
 * checks those three in that order and returns an empty Status on success; the discarding one
 * drops the result. describe puts a caller's phrase in front of such a text.
 */
#include "systemctl.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "userservice/process.h"

namespace tormel::userservice {

namespace {

constexpr const char* kUnit = "ram-tormel.service";

std::vector<std::string> argumentsFor(unitCommand command) {
  switch (command) {
    case unitCommand::enable:
      return {"--user", "enable", kUnit};
    case unitCommand::disable:
      return {"--user", "disable", kUnit};
    case unitCommand::start:
      return {"--user", "start", kUnit};
    case unitCommand::stop:
      return {"--user", "stop", kUnit};
    case unitCommand::daemonReload:
      return {"--user", "daemon-reload"};
  }
  return {};
}

// "killed", "terminated": the system's name of the signal, in lower case.
std::string signalName(int sig) {
  // sigdescr_np returns null for a number it has no description for; the text is then "signal "
  // and the number.
  const char* name = ::sigdescr_np(sig);
  std::string text = name != nullptr ? name : "signal " + std::to_string(sig);
  if (!text.empty()) {
    text[0] = text::asciiLower(text[0]);
  }
  return text;
}

// The separator is added even when the output trims to nothing, so a silent exit 255 reads "exit
// status 255: ".
Error failed(std::string reason, std::string_view output) {
  reason.append(": ");
  reason.append(text::trimAsciiSpace(output));
  return makeError(std::move(reason));
}

}  // namespace

Status systemctlCaptured(unitCommand command) {
  auto run = runAndWait("systemctl", argumentsFor(command), outputMode::captured);
  if (!run) {
    return failed(run.error().text, "");
  }
  // Tested before the exit status, so a killed run is reported by its signal.
  if (run->signal != 0) {
    std::string reason = "signal: " + signalName(run->signal);
    if (run->coreDumped) {
      reason += " (core dumped)";
    }
    return failed(std::move(reason), run->output);
  }
  if (run->exitStatus != 0) {
    return failed("exit status " + std::to_string(run->exitStatus), run->output);
  }
  return {};
}

void systemctlDiscarded(unitCommand command) {
  auto ignored = runAndWait("systemctl", argumentsFor(command), outputMode::discarded);
  (void)ignored;
}

std::string describe(std::string_view phrase, const Error& what) {
  std::string text;
  text.reserve(phrase.size() + what.text.size() + 2);
  text.append(phrase);
  text.append(": ");
  text.append(what.text);
  return text;
}

}  // namespace tormel::userservice
