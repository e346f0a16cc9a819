#include "upload/curl_library.h"

#include <dlfcn.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tormel::upload::curl {
namespace {

// Taken before main runs, so before any test can have opened it: the test
// binary, like the program, must not be linked against libcurl.
const bool loadedAtStart = dlopen(kSoname, RTLD_LAZY | RTLD_NOLOAD) != nullptr;

TEST(curlLibrary, IsNotLinkedButOpenedOnDemand) {
  EXPECT_FALSE(loadedAtStart);
  const Result<library>& lib = shared();
  ASSERT_TRUE(lib) << lib.error().text;
  EXPECT_NE(dlopen(kSoname, RTLD_LAZY | RTLD_NOLOAD), nullptr);
  const curl_version_info_data* info = lib->version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  // Built against 7.85 or later: the *_STR protocol options.
  EXPECT_GE(info->version_num, 0x075500u);
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
}

TEST(curlLibrary, EveryThreadGetsTheSameLoadedLibrary) {
  std::vector<const Result<library>*> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &shared(); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::set<const Result<library>*> distinct(seen.begin(), seen.end());
  ASSERT_EQ(distinct.size(), 1u);
  ASSERT_TRUE(**distinct.begin());
  // The functions are those of the library the loader holds.
  void* loaded = dlopen(kSoname, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>((**distinct.begin())->easy_init),
            dlsym(loaded, "curl_easy_init"));
  dlclose(loaded);
}

TEST(curlLibrary, AMissingLibraryGivesTheLoadersText) {
  Result<library> lib = open("libcurl-absent.so.4");
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().text,
            "libcurl-absent.so.4: cannot open shared object file: No such file or directory");
}

TEST(curlLibrary, ALibraryWithoutTheFunctionsIsRefused) {
  // libc opens fine but has none of curl's symbols.
  Result<library> lib = open("libc.so.6");
  ASSERT_FALSE(lib);
  EXPECT_NE(lib.error().text.find("curl_global_init"), std::string::npos) << lib.error().text;
}

}  // namespace
}  // namespace tormel::upload::curl
