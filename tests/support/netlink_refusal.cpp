// Preloaded into a program: the machine has no sock_diag for it, as in a
// container or under a filter on netlink. TORMEL_NETLINK_REFUSAL says how:
// EPERM, EACCES, ENOSYS or EINVAL make socket(AF_NETLINK) fail with that
// error; send-EACCES lets the socket be made and fails its send; garbled
// cuts every netlink answer short. With TORMEL_TEXT_TABLES_REFUSED set,
// opening /proc/net/tcp or tcp6 fails with EACCES too.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

const char* mode() {
  const char* value = std::getenv("TORMEL_NETLINK_REFUSAL");
  return value != nullptr ? value : "";
}

bool isNetlink(int fd) {
  int domain = 0;
  socklen_t size = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_NETLINK;
}

bool refusedTable(const char* path) {
  return std::getenv("TORMEL_TEXT_TABLES_REFUSED") != nullptr && path != nullptr &&
         std::strncmp(path, "/proc/net/tcp", 13) == 0;
}

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
  static auto real = next<int (*)(int, int, int)>("socket");
  if (domain == AF_NETLINK) {
    const char* how = mode();
    const struct {
      const char* name;
      int err;
    } refusals[] = {{"EPERM", EPERM}, {"EACCES", EACCES}, {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}};
    for (const auto& refusal : refusals) {
      if (std::strcmp(how, refusal.name) == 0) {
        errno = refusal.err;
        return -1;
      }
    }
  }
  return real(domain, type, protocol);
}

extern "C" ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* to,
                          socklen_t length) {
  static auto real =
      next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  if (std::strcmp(mode(), "send-EACCES") == 0 && isNetlink(fd)) {
    errno = EACCES;
    return -1;
  }
  return real(fd, data, size, flags, to, length);
}

extern "C" ssize_t recv(int fd, void* data, size_t size, int flags) {
  static auto real = next<ssize_t (*)(int, void*, size_t, int)>("recv");
  const ssize_t got = real(fd, data, size, flags);
  if (got > 10 && std::strcmp(mode(), "garbled") == 0 && isNetlink(fd)) {
    return 10;
  }
  return got;
}

namespace {

int openUnlessRefused(const char* name, const char* path, int flags, va_list rest) {
  using openFunction = int (*)(const char*, int, ...);
  mode_t permissions = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    permissions = static_cast<mode_t>(va_arg(rest, int));
  }
  if (refusedTable(path)) {
    errno = EACCES;
    return -1;
  }
  return next<openFunction>(name)(path, flags, permissions);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const int fd = openUnlessRefused("open", path, flags, rest);
  va_end(rest);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const int fd = openUnlessRefused("open64", path, flags, rest);
  va_end(rest);
  return fd;
}
