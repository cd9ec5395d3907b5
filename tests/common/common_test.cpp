/*
 * Exercises the shared helpers directly, mostly by comparing their results with literal strings or
 * bytes; non-ASCII input is spelled as escapes so that the exact bytes are visible. The pool tests
 * observe their tasks through counters and vectors captured by reference, which are read after
 * run_indexed has returned. The tests have no common fixture, but the folder test works through
 * process environment variables, and those outlive the test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/app_dirs.h"
#include "common/bounded_pool.h"
#include "common/os_error.h"
#include "common/path_text.h"
#include "common/service_config.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/uuid.h"

namespace brindle {
namespace {

TEST(BoundedPool, RunsEveryIndexOnceOnAtMostWidthThreads) {
  constexpr size_t kCount = 300;
  std::vector<std::atomic<int>> runs(kCount);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  run_indexed(kCount, 4, [] { return false; }, [&](size_t i) {
    const int now = ++running;
    // Keeps a high-water mark without a lock. A failed exchange reloads seen, so with now = 3 and
    // another thread storing 4 first, seen becomes 4 and the loop ends; a spurious failure just
    // tries again.
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // lets the threads overlap
    ++runs[i];
    --running;
    return true;
  });
  EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const std::atomic<int>& n) { return n.load() == 1; }));
  EXPECT_LE(most.load(), 4);
  // Depends on the sleep in the task: without it one thread could finish each index before the
  // next thread starts, and the mark would stay at 1.
  EXPECT_GT(most.load(), 1);
}

TEST(BoundedPool, ClaimsNothingPastAFailureOrAStopAndRethrowsAfterTheJoin) {
  // A plain vector is enough here because a width of 1 runs one task at a time, which also fixes
  // the order of the indexes.
  std::vector<size_t> ran;
  run_indexed(50, 1, [] { return false; }, [&](size_t i) {
    ran.push_back(i);
    return i != 10;
  });
  // The failing index has itself run, so 0 to 10 makes 11 entries.
  EXPECT_EQ(ran.size(), 11u);

  ran.clear();
  // The stop question is asked before an index is claimed: once 0 to 4 have run the size is 5, and
  // index 5 is not started.
  run_indexed(50, 1, [&] { return ran.size() == 5; }, [&](size_t i) {
    ran.push_back(i);
    return true;
  });
  EXPECT_EQ(ran, (std::vector<size_t>{0, 1, 2, 3, 4}));

  // Thrown on any thread, it reaches the caller once every thread is joined
  // (a thread left running would end the process here).
  EXPECT_THROW(run_indexed(1000, 4, [] { return false; },
                           [&](size_t i) {
                             // The other indexes succeed, so the exception alone can end this run
                             // early.
                             if (i == 3) throw std::runtime_error("task failed");
                             return true;
                           }),
               std::runtime_error);
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xe6\x96\x87\xe4\xbb\xb6"));      // 文件
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));              // U+1F600
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));                     // overlong '/'
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));                 // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));             // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("abc\xe6\x96"));                  // cut short
  // Past the eight-byte ASCII steps: a sequence across a step's edge, a bad
  // byte after whole steps, a lead byte before an ASCII step, an end cut short.
  EXPECT_TRUE(is_valid_utf8("abcdefgh" "abcdefg\xe6\x96\x87" "abcdefgh"));
  EXPECT_FALSE(is_valid_utf8("abcdefghabcdefgh\xff" "abcdefgh"));
  EXPECT_FALSE(is_valid_utf8("abcdefg\xe6" "abcdefgh"));
  EXPECT_FALSE(is_valid_utf8("abcdefghabcdefg\xe6\x96"));
  // One unit for the letter and a surrogate pair for U+1F600, which lies above U+FFFF: 1 + 2 = 3.
  EXPECT_EQ(utf16_length("a\xf0\x9f\x98\x80"), 3u);
  // The bad byte is replaced by U+FFFD, written as three bytes, and the text before it is kept.
  EXPECT_EQ(to_utf8_lossy("a\xff"), "a\xef\xbf\xbd");
  // Long texts are scanned a word at a time: a sequence is judged the same
  // at every offset, at a word's edge and across one.
  const std::string ascii(40, 'a');
  // The bound is inclusive, so the sequence also lands after the last letter: 41 positions for 40
  // letters.
  for (size_t at = 0; at <= ascii.size(); ++at) {
    const auto with = [&](std::string_view seq) { return ascii.substr(0, at) + std::string(seq) + ascii.substr(at); };
    EXPECT_TRUE(is_valid_utf8(with("\xe6\x96\x87\xf0\x9f\x98\x80"))) << at;
    EXPECT_FALSE(is_valid_utf8(with("\xff"))) << at;
    EXPECT_FALSE(is_valid_utf8(with("\x80"))) << at;
    EXPECT_FALSE(is_valid_utf8(with("\xe6\x96"))) << at;   // cut short by ASCII or the end
    EXPECT_FALSE(is_valid_utf8(with("\xed\xa0\x80"))) << at;
  }
}

TEST(Text, WhiteSpaceAndLowerCase) {
  EXPECT_TRUE(is_blank("\xe3\x80\x80\xc2\xa0 \t"));           // ideographic + no-break space
  EXPECT_FALSE(is_blank("x\xc2\xa0"));
  EXPECT_EQ(trim_white_space("\xe3\x80\x80 ab c\t"), "ab c");
  EXPECT_EQ(to_lower_full("ABC\xc3\x84"), "abc\xc3\xa4");       // Ä
  EXPECT_EQ(to_lower_full("\xce\x9f\xce\xa3"), "\xce\xbf\xcf\x82");  // ΟΣ -> ος (final sigma)
  EXPECT_EQ(to_lower_full("\xc4\xb0"), "i\xcc\x87");            // İ -> i + combining dot
  // Unlike to_lower_full, this leaves the two bytes of the non-ASCII letter as they are.
  EXPECT_EQ(ascii_lower("AbC\xc3\x84"), "abc\xc3\x84");
}

TEST(Uuid, VersionFourLowerCaseAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_uuid_v4();
    // Must hold before the fixed positions below are indexed. In the 8-4-4-4-12 layout, 14 is the
    // version digit and 19 the variant digit, whose top bits 10 allow 8, 9, a or b.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(OsError, TextAndWin32Table) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(win32_code(ENOENT), 2u);
  EXPECT_EQ(win32_code(EAGAIN), 32u);
  EXPECT_EQ(win32_code(EEXIST), 80u);
  EXPECT_EQ(win32_code(EIO), 1117u);
  // This code comes back with its errno number unchanged.
  EXPECT_EQ(win32_code(ECHILD), static_cast<unsigned>(ECHILD));
}

TEST(AppDirs, FollowsXdgRules) {
  setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(roaming_app_dir().value(), "/tmp/xdg-data/com.brindle.trellis");
  // A relative value is ignored as if unset, so the folder falls back to the one under HOME.
  setenv("XDG_DATA_HOME", "relative/path", 1);
  EXPECT_EQ(roaming_app_dir().value(), "/home/someone/.local/share/com.brindle.trellis");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(local_app_dir().value(), "/home/someone/.local/state/com.brindle.trellis");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "", 1);
  // With no XDG value and an empty HOME there is no base folder left, and the answer is an error,
  // not a path starting at the root.
  EXPECT_FALSE(roaming_app_dir().ok());
}

}  // namespace
}  // namespace brindle

namespace brindle {
namespace {

TEST(PathText, TrailingSlashesAndTheLastName) {
  EXPECT_EQ(without_trailing_slashes("/a/b//"), "/a/b");
  EXPECT_EQ(without_trailing_slashes("///"), "/");
  EXPECT_EQ(without_trailing_slashes("a"), "a");
  struct Case {
    const char* path;
    // Empty when the path has no slash. A trailing slash is not stripped first, so "/a/" splits
    // into "/a" and an empty name.
    std::optional<std::pair<std::string, std::string>> parts;
  };
  const Case cases[] = {
      {"/a/b", std::pair<std::string, std::string>{"/a", "b"}},
      {"/b", std::pair<std::string, std::string>{"/", "b"}},
      {"/a/", std::pair<std::string, std::string>{"/a", ""}},
      {"/", std::pair<std::string, std::string>{"/", ""}},
      {"name", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = split_last_name(c.path);
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->parent, c.parts->first) << c.path;
      EXPECT_EQ(got->name, c.parts->second) << c.path;
    }
  }
  // A parent of "/" already ends in a slash, so joining must not yield "//apps.previous".
  EXPECT_EQ(split_last_name("/apps")->beside("apps.previous"), "/apps.previous");
  EXPECT_EQ(split_last_name("/home/u/apps")->beside("apps.previous"), "/home/u/apps.previous");
}

TEST(PathText, NamesOfAPath) {
  using Names = std::vector<std::string_view>;
  EXPECT_EQ(path_names("a//b/"), (Names{"a", "b"}));
  EXPECT_EQ(path_names("/./a/../b"), (Names{".", "a", "..", "b"}));
  EXPECT_EQ(path_names(""), Names{});
  EXPECT_EQ(path_names("///"), Names{});

  // Here "." is dropped, while path_names keeps it. Only a whole name ".." is refused, so "..b"
  // and "c.." pass.
  EXPECT_EQ(relative_path_names("./a//./b/"), (Names{"a", "b"}));
  EXPECT_EQ(relative_path_names(""), Names{});
  EXPECT_EQ(relative_path_names("a/..b/c.."), (Names{"a", "..b", "c.."}));
  for (const char* refused : {"/a", "a/../b", "..", "a/.."}) EXPECT_FALSE(relative_path_names(refused)) << refused;
}

// A host in the reserved domain "invalid" never resolves: no service at all.
TEST(ServiceConfig, AHostUnderInvalidIsNoServiceAtAll) {
  // The last label of the host decides, whatever its case and with the port or a final dot set
  // aside; "invalid" as a first label or as part of a longer one does not count.
  const struct {
    const char* origin;
    bool configured;
  } cases[] = {
      {"https://service.brindle.invalid", false},
      {"https://service.brindle.INVALID:8443", false},
      {"https://service.brindle.invalid.", false},
      {"https://invalid", false},
      {"https://invalid.example.com", true},
      {"https://service.invalidated.com", true},
      {"https://127.0.0.1:4443", true},
      {"https://[::1]:4443", true},
  };
  for (const auto& c : cases) EXPECT_EQ(service_configured(ServiceConfig{c.origin, {}}), c.configured) << c.origin;
}

}  // namespace
}  // namespace brindle
