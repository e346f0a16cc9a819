// Preloaded into a test process: name look-ups of one reserved test name
// take 3 seconds and then fail, without asking any name server; every other
// name goes to the C library as usual.

#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  if (node != nullptr && std::strcmp(node, "slow-lookup.invalid") == 0) {
    ::sleep(3);
    return EAI_NONAME;
  }
  using lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static auto next = reinterpret_cast<lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, result);
}
