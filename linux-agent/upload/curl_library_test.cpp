#include "upload/curl_library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <filesystem>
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
  const Result<const library*> lib = shared();
  ASSERT_TRUE(lib) << lib.error().text;
  EXPECT_NE(dlopen(kSoname, RTLD_LAZY | RTLD_NOLOAD), nullptr);
  const curl_version_info_data* info = (*lib)->version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  // Built against 7.85 or later: the *_STR protocol options.
  EXPECT_GE(info->version_num, 0x075500u);
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
}

TEST(curlLibrary, EveryThreadGetsTheSameLoadedLibrary) {
  std::vector<const library*> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      Result<const library*> lib = shared();
      seen[i] = lib ? *lib : nullptr;
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::set<const library*> distinct(seen.begin(), seen.end());
  ASSERT_EQ(distinct.size(), 1u);
  ASSERT_NE(*distinct.begin(), nullptr);
  // The functions are those of the library the loader holds.
  void* loaded = dlopen(kSoname, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>((*distinct.begin())->easy_init),
            dlsym(loaded, "curl_easy_init"));
  dlclose(loaded);
}

// The file the process's libcurl was loaded from.
std::string loadedCurlFile() {
  void* handle = dlopen(kSoname, RTLD_LAZY | RTLD_NOLOAD);
  link_map* map = nullptr;
  if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    return {};
  }
  std::string file = map->l_name;
  dlclose(handle);
  return file;
}

TEST(curlLibrary, AFailedLoadIsTriedAgainAndASuccessIsKept) {
  ASSERT_TRUE(shared()) << shared().error().text;
  const std::string real = loadedCurlFile();
  ASSERT_FALSE(real.empty());
  char dir[] = "/tmp/curl-loader-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string name = std::string(dir) + "/libcurl.so.4";
  loader late(name);

  Result<const library*> first = late.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text,
            name + ": cannot open shared object file: No such file or directory");

  // The library turns up after the first attempt, as when it is installed
  // while the agent runs.
  std::filesystem::create_symlink(real, name);
  Result<const library*> second = late.get();
  ASSERT_TRUE(second) << second.error().text;

  // Once loaded it stays, whatever happens to the file afterwards.
  std::filesystem::remove_all(dir);
  Result<const library*> third = late.get();
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(*third, *second);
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
