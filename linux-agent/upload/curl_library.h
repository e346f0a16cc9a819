#pragma once

// libcurl, opened with dlopen the first time an upload needs it. Linking it
// would make every start of the executable pay for the thirty-odd libraries
// it pulls in; only its header is used at build time, so the pointers below
// keep curl's own types.

#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"

namespace tormel::upload::curl {

inline constexpr const char* kSoname = "libcurl.so.4";

// Every function the program uses, by its name without "curl_": the member
// of library that holds it and the symbol open resolves come from this one
// list.
#define TORMEL_CURL_FUNCTIONS(X) \
  X(global_init)                 \
  X(easy_init)                   \
  X(easy_cleanup)                \
  X(easy_setopt)                 \
  X(easy_getinfo)                \
  X(easy_strerror)               \
  X(multi_init)                  \
  X(multi_cleanup)               \
  X(multi_add_handle)            \
  X(multi_remove_handle)         \
  X(multi_perform)               \
  X(multi_poll)                  \
  X(multi_wakeup)                \
  X(multi_info_read)             \
  X(multi_strerror)              \
  X(share_init)                  \
  X(share_cleanup)               \
  X(share_setopt)                \
  X(slist_append)                \
  X(slist_free_all)              \
  X(url)                         \
  X(url_cleanup)                 \
  X(url_set)                     \
  X(url_get)                     \
  X(url_strerror)                \
  X(free)                        \
  X(version_info)

struct library {
#define TORMEL_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  TORMEL_CURL_FUNCTIONS(TORMEL_CURL_MEMBER)
#undef TORMEL_CURL_MEMBER
};

// Opens the named library and resolves every function above. The library
// stays loaded for the rest of the process. Errors carry dlerror's text,
// e.g. "libcurl.so.4: cannot open shared object file: No such file or
// directory".
Result<library> open(const char* soname);

// A library opened and globally initialised on first use, from any thread.
// Once that succeeds the same library serves every later call; a failure is
// only that call's answer, and the next call tries again, so a libcurl
// installed while the agent runs is found by its next attempt.
class loader {
 public:
  explicit loader(std::string soname) : soname_(std::move(soname)) {}
  loader(const loader&) = delete;
  loader& operator=(const loader&) = delete;

  // Points at storage that lives as long as the loader.
  Result<const library*> get();

 private:
  std::mutex mutex_;
  const std::string soname_;
  std::optional<library> loaded_;
};

// The process's libcurl, through a loader of kSoname that is never destroyed.
Result<const library*> shared();

}  // namespace tormel::upload::curl
