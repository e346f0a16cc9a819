#include "localstate/paths.h"

#include <vector>

#include "base/environment.h"

namespace tormel::localstate {

namespace {

// The separator is added even when base ends in one, as cleanPath collapses the pair: "/cfg/" and
// "ram-tormel" give "/cfg/ram-tormel". An empty base would yield a path under "/".
std::string join(std::string_view base, std::string_view rest) {
  std::string joined(base);
  joined.push_back('/');
  joined.append(rest);
  return cleanPath(joined);
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // With <=, a trailing slash yields one last empty element, which is skipped; start then becomes
  // size + 1 and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") {
      continue;
    }
    if (element == "..") {
      // A kept ".." cannot be cancelled by another: "../../a/../b" drops only a and gives
      // "../../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        // A relative path may climb above its start; a rooted one stops at "/".
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) {
      cleaned.push_back('/');
    }
    cleaned.append(kept[i]);
  }
  // Elements that cancel out, as in "a/..", leave nothing, and "." stands for that.
  return cleaned.empty() ? "." : cleaned;
}

std::string directoryOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  // The slash is kept so that "/x" gives "/"; without it the empty text would become ".".
  return cleanPath(path.substr(0, slash + 1));
}

paths pathsFor(std::string_view home, std::string_view configHome, std::string_view stateHome) {
  const std::string config = configHome.empty() ? join(home, ".config") : std::string(configHome);
  const std::string state = stateHome.empty() ? join(home, ".local/state") : std::string(stateHome);
  paths where;
  where.configDir = join(config, "ram-tormel");
  where.configFile = join(config, "ram-tormel/settings.json");
  where.trustFile = join(config, "ram-tormel/trust.pem");
  where.stateDir = join(state, "ram-tormel");
  where.sessionFile = join(state, "ram-tormel/session.json");
  where.lockFile = join(state, "ram-tormel/agent.lock");
  where.exeFile = join(home, ".local/bin/ram-tormel");
  where.unitFile = join(config, "systemd/user/ram-tormel.service");
  where.desktopFile = join(home, ".local/share/applications/ram-tormel.desktop");
  where.iconFile = join(home, ".local/share/icons/hicolor/scalable/apps/ram-tormel.svg");
  where.manPage = join(home, ".local/share/man/man1/ram-tormel.1");
  where.bashCompletion = join(home, ".local/share/bash-completion/completions/ram-tormel");
  where.zshCompletion = join(home, ".local/share/zsh/site-functions/_ram-tormel");
  where.fishCompletion = join(home, ".local/share/fish/vendor_completions.d/ram-tormel.fish");
  return where;
}

Result<paths> configLocation() {
  const std::string home = environmentValue("HOME");
  if (home.empty()) {
    return makeError("$HOME is not defined");
  }
  return pathsFor(home, environmentValue("XDG_CONFIG_HOME"), environmentValue("XDG_STATE_HOME"));
}

}  // namespace tormel::localstate
