#include "localstate/atomic_json.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <random>

#include "localstate/files.h"
#include "localstate/paths.h"

namespace tormel::localstate {

namespace {

constexpr int kCreateAttempts = 10000;

std::string directoryOf(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return cleanPath(std::string_view(file).substr(0, slash + 1));
}

// The number only spreads names apart; O_EXCL is what keeps files apart.
std::uint32_t seed() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    value = static_cast<std::uint32_t>(now) ^ static_cast<std::uint32_t>(::getpid());
  }
  return value;
}

std::uint32_t nextNumber() {
  thread_local std::mt19937 engine{seed()};
  return static_cast<std::uint32_t>(engine());
}

Status writeAll(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return systemError("write", path, errno);
    }
    if (n == 0) {
      return makeError("write " + path + ": short write");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Asks for the rename to reach the disk too. The new file is already in
// place and whole, so a directory that cannot be synced is no failure.
void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Status atomicJSON(const std::string& target, const json& value) {
  std::string text;
  try {
    text = encodeJSON(value, jsonLayout::indented);
  } catch (const std::exception& error) {
    return makeError(error.what());
  }
  return atomicText(target, text);
}

Status atomicText(const std::string& target, const std::string& text) {
  const std::string dir = directoryOf(target);
  TORMEL_TRY(makeDirectories(dir));

  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = cleanPath(dir + "/.ram-tormel-" + std::to_string(nextNumber()));
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt + 1 >= kCreateAttempts)) {
      return systemError("open", temp, errno);
    }
  }

  // From here on the temporary file goes on every way out but success.
  auto fail = [&](Error error, bool stillOpen) -> Status {
    if (stillOpen) {
      ::close(fd);
    }
    ::unlink(temp.c_str());
    return error;
  };

  // The umask may have taken bits away at creation; the mode is exact.
  if (::fchmod(fd, 0600) != 0) {
    return fail(systemError("chmod", temp, errno), true);
  }
  if (Status written = writeAll(fd, text, temp); !written) {
    return fail(written.takeError(), true);
  }
  // Without this a crash soon after the rename can leave an empty file in
  // the target's place.
  if (::fsync(fd) != 0) {
    return fail(systemError("sync", temp, errno), true);
  }
  if (::close(fd) != 0) {
    return fail(systemError("close", temp, errno), false);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(systemError("rename", temp + " " + target, errno), false);
  }
  syncDirectory(dir);
  return {};
}

}  // namespace tormel::localstate
