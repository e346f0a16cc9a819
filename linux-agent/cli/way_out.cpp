#include "cli/way_out.h"

#include <optional>
#include <string>

#include "base/sys.h"
#include "cli/running_agent.h"
#include "localstate/settings.h"

namespace tormel::cli {

namespace {

// The error of an existing settings file, as status would print it; a
// missing file is none, and is not created here.
std::optional<Error> settingsProblem(const localstate::paths& where) {
  if (auto info = sys::pathStatus(where.configFile); !info && sys::isMissing(info.error().code)) {
    return std::nullopt;
  }
  auto loaded = localstate::loadSettings(where);
  if (loaded) {
    return std::nullopt;
  }
  return loaded.takeError();
}

void append(Error& failure, std::string_view ending) {
  while (failure.text.ends_with('\n')) {
    failure.text.pop_back();
  }
  failure.text.append("; ").append(ending);
}

}  // namespace

Error withWayOut(Error failure, const localstate::paths& where, suggestOpen suggest) {
  if (findRunningAgent(where)) {
    return failure;
  }
  if (auto problem = settingsProblem(where)) {
    if (failure.text.find(problem->text) == std::string::npos) {
      append(failure, problem->text);
    }
    return failure;
  }
  if (suggest == suggestOpen::yes) {
    append(failure, "the agent is not running: start it with ram-tormel open");
  }
  return failure;
}

}  // namespace tormel::cli
