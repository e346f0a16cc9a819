// openSettings on a session file of arbitrary content. The file is always
// there; a page address that no listener of this user's serves counts as
// missing, and the service start then fails, since no systemctl is on the
// search path; a runtime directory with the manager's socket in it makes
// the start go through the manager, never a start of the program itself.
// Without a display no opener runs; the printed lines go to the null device.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/local_client.h"
#include "cli/open.h"
#include "fuzz_support.h"
#include "localstate/files.h"
#include "localstate/session.h"

namespace {

using namespace tormel;

struct scratch {
  fuzz::scratchDir dir;
  localstate::paths where = fuzz::pathsUnder(dir.path());
  scratch() {
    if (!localstate::makeDirectories(where.stateDir) ||
        !localstate::makeDirectories(dir / "emptybin") ||
        !localstate::makeDirectories(dir / "runtime/systemd")) {
      fuzz::fail("cannot create the state directory", __FILE__, __LINE__);
    }
    fuzz::writeWhole(dir / "runtime/systemd/private", nullptr, 0);
    ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    // Should the file ever not be read, no systemctl is found to start
    // anything, and no browser is tried.
    ::setenv("PATH", (dir / "emptybin").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
      fuzz::fail("cannot silence standard output", __FILE__, __LINE__);
    }
    ::close(null);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static scratch place;
  fuzz::writeWhole(place.where.sessionFile, data, size);
  const Status opened = cli::openSettings(place.where);

  Result<localstate::session> current = localstate::decodeSession(fuzz::asText(data, size));
  const bool valid = current && current->URL.starts_with(localstate::kPageAddressPrefix) &&
                     localstate::pagePort(current->URL).ok();
  if (!valid) {
    TORMEL_FUZZ_CHECK(!opened.ok() && opened.error().text == "invalid session file");
  } else if (!opened) {
    TORMEL_FUZZ_CHECK(
        opened.error().text.starts_with("agent is not running; could not start service: "));
  }
  return 0;
}
