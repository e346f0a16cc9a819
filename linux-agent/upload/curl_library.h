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

struct library {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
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
