#include "upload/curl_library.h"

#include <dlfcn.h>

#include <string>

#include <fmt/format.h>

namespace tormel::upload::curl {

namespace {

Error lastDlError(const char* fallback) {
  const char* text = dlerror();
  return makeError(text != nullptr ? text : fallback);
}

template <class Fn>
bool resolve(void* handle, const char* name, Fn& into) {
  // dlsym hands back void*; the header's own declaration gives the type.
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    return false;
  }
  into = reinterpret_cast<Fn>(symbol);
  return true;
}

Result<library> openAndInitialise(const std::string& soname) {
  Result<library> opened = open(soname.c_str());
  if (!opened) {
    return opened;
  }
  // Before any handle exists; the loader's lock keeps other threads out
  // meanwhile. After a failure the library stays open, and the next call
  // initialises it again, which curl allows until one call succeeds.
  CURLcode code = opened->global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return makeError(fmt::format("curl_global_init: {}", opened->easy_strerror(code)));
  }
  return opened;
}

}  // namespace

Result<library> open(const char* soname) {
  dlerror();
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return lastDlError("cannot open library");
  }
  library lib;
  // A missing symbol means an older libcurl than the one this was built for.
  bool all = resolve(handle, "curl_global_init", lib.global_init) &&
             resolve(handle, "curl_easy_init", lib.easy_init) &&
             resolve(handle, "curl_easy_cleanup", lib.easy_cleanup) &&
             resolve(handle, "curl_easy_setopt", lib.easy_setopt) &&
             resolve(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
             resolve(handle, "curl_easy_strerror", lib.easy_strerror) &&
             resolve(handle, "curl_multi_init", lib.multi_init) &&
             resolve(handle, "curl_multi_cleanup", lib.multi_cleanup) &&
             resolve(handle, "curl_multi_add_handle", lib.multi_add_handle) &&
             resolve(handle, "curl_multi_remove_handle", lib.multi_remove_handle) &&
             resolve(handle, "curl_multi_perform", lib.multi_perform) &&
             resolve(handle, "curl_multi_poll", lib.multi_poll) &&
             resolve(handle, "curl_multi_wakeup", lib.multi_wakeup) &&
             resolve(handle, "curl_multi_info_read", lib.multi_info_read) &&
             resolve(handle, "curl_multi_strerror", lib.multi_strerror) &&
             resolve(handle, "curl_share_init", lib.share_init) &&
             resolve(handle, "curl_share_cleanup", lib.share_cleanup) &&
             resolve(handle, "curl_share_setopt", lib.share_setopt) &&
             resolve(handle, "curl_slist_append", lib.slist_append) &&
             resolve(handle, "curl_slist_free_all", lib.slist_free_all) &&
             resolve(handle, "curl_url", lib.url) &&
             resolve(handle, "curl_url_cleanup", lib.url_cleanup) &&
             resolve(handle, "curl_url_set", lib.url_set) &&
             resolve(handle, "curl_url_get", lib.url_get) &&
             resolve(handle, "curl_url_strerror", lib.url_strerror) &&
             resolve(handle, "curl_free", lib.free) &&
             resolve(handle, "curl_version_info", lib.version_info);
  if (!all) {
    Error error = lastDlError("missing symbol");
    dlclose(handle);
    return error;
  }
  return lib;
}

Result<const library*> loader::get() {
  std::lock_guard lock(mutex_);
  if (!loaded_) {
    Result<library> opened = openAndInitialise(soname_);
    if (!opened) {
      return opened.takeError();
    }
    loaded_ = *opened;
  }
  return &*loaded_;
}

Result<const library*> shared() {
  // Never destroyed: an attempt may still use the library while the process
  // ends.
  static loader* const process = new loader(kSoname);
  return process->get();
}

}  // namespace tormel::upload::curl
