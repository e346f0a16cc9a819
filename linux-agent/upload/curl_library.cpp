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
  bool all = true;
#define TORMEL_CURL_RESOLVE(name) all = all && resolve(handle, "curl_" #name, lib.name);
  TORMEL_CURL_FUNCTIONS(TORMEL_CURL_RESOLVE)
#undef TORMEL_CURL_RESOLVE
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
