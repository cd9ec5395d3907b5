// Loading libcurl on first use. This binary does not link libcurl, so the
// process maps it only when the loader does.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "net/curl_library.h"
#include "net/https_transfer.h"

namespace brindle::net {
namespace {

bool libcurl_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/libcurl.so.") != std::string::npos) return true;
  return false;
}

// First in this file: when the whole binary runs in one process, nothing
// before it may have made a handle.
TEST(CurlLibraryTest, MappedOnlyOnceTheFirstHandleIsMade) {
  ASSERT_FALSE(libcurl_mapped());
  EasyHandle easy = new_easy();
  ASSERT_TRUE(easy);
  EXPECT_TRUE(libcurl_mapped());
  EXPECT_TRUE(curl().loaded());
  EXPECT_EQ(curl().error(), "");
  // The options of every transfer go through the variadic setopt: longs,
  // texts, null pointers and a callback.
  EXPECT_TRUE(apply_https_defaults(easy.get(), ServiceConfig{"https://127.0.0.1", ""}));
  char* url = nullptr;
  ASSERT_EQ(curl().easy_setopt(easy.get(), CURLOPT_URL, "https://127.0.0.1/a"), CURLE_OK);
  ASSERT_EQ(curl().easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(url, "https://127.0.0.1/a");
  EXPECT_STREQ(curl().easy_strerror(CURLE_OK), "No error");
}

// A library that is absent, or that is not libcurl: every call fails with
// the loader's text and nothing crashes.
TEST(CurlLibraryTest, MissingLibraryOrFunctionFailsEveryCall) {
  struct Case {
    const char* soname;
    std::string error_names;
  } cases[] = {
      {"libbrindle-absent.so.0", "libbrindle-absent.so.0"},
      {"libc.so.6", "curl_global_init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    const CurlLibrary lib(c.soname);
    EXPECT_FALSE(lib.loaded());
    EXPECT_NE(lib.error().find(c.soname), std::string::npos) << lib.error();
    EXPECT_NE(lib.error().find(c.error_names), std::string::npos) << lib.error();
    EXPECT_EQ(lib.easy_init(), nullptr);
    EXPECT_EQ(lib.easy_setopt(nullptr, CURLOPT_VERBOSE, 1L), CURLE_FAILED_INIT);
    long status = 0;
    EXPECT_EQ(lib.easy_getinfo(nullptr, CURLINFO_RESPONSE_CODE, &status), CURLE_FAILED_INIT);
    EXPECT_EQ(lib.easy_perform(nullptr), CURLE_FAILED_INIT);
    EXPECT_EQ(lib.easy_strerror(CURLE_OK), lib.error());
    EXPECT_EQ(lib.multi_init(), nullptr);
    int running = 0;
    EXPECT_EQ(lib.multi_perform(nullptr, &running), CURLM_BAD_HANDLE);
    EXPECT_EQ(lib.slist_append(nullptr, "Expect:"), nullptr);
    EXPECT_EQ(lib.mime_init(nullptr), nullptr);
    EXPECT_EQ(lib.mime_name(nullptr, "file"), CURLE_FAILED_INIT);
    lib.easy_cleanup(nullptr);
    lib.multi_cleanup(nullptr);
    lib.slist_free_all(nullptr);
    lib.mime_free(nullptr);
  }
}

}  // namespace
}  // namespace brindle::net
