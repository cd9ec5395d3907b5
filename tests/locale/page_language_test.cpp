// The page's chosen language on disk, through the two commands as the page
// calls them, in a real folder.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/dispatcher.h"
#include "lib/page_language.h"
#include "support/temp_folder.h"
#include "quiet_host.h"

namespace brindle {
namespace {

namespace fs = std::filesystem;

// Runs the two language commands through a real Dispatcher and checks both their answers and the
// file they leave in a temporary folder. Each call builds its own Host, Dispatcher and HeldFolder,
// while the folder and the AppState live as long as the test. A choice kept by one call is thus
// read back by a later, separate one.
class PageLanguageTest : public ::testing::Test {
 protected:
  Result<Json> call(const HeldFolder& settings, const std::string& name, const Json& args = Json::object()) {
    Host host{events, picker, taskbar};
    Dispatcher d(state, host, page_language_command_entries(settings), 1);
    // Stays in place if the callback never runs, so a missing answer shows as an error.
    Result<Json> out = err("no answer");
    EXPECT_TRUE(d.dispatch(name, args, [&](Result<Json> r) { out = std::move(r); }));
    // The callback writes to the local out by reference, so the work must end before out is
    // returned.
    d.wait_idle();
    return out;
  }
  Result<Json> keep(const Json& locale) { return call(HeldFolder(tmp.path()), "app_keep_language", {{"locale", locale}}); }
  Json kept() {
    auto r = call(HeldFolder(tmp.path()), "app_kept_language");
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? *r : Json("no answer");
  }

  struct NoEvents : EventSink {
    void emit(const std::string&, const Json&) override {}
  } events;
  test::NoPicker picker;
  test::NoTaskbar taskbar;
  AppState state;
  testing::TempFolder tmp;
};

TEST_F(PageLanguageTest, KeptChoiceIsTheLastOneKept) {
  EXPECT_EQ(kept(), Json(nullptr));
  for (const char* code : {"pt", "fr", "es", "de"}) {
    auto r = keep(code);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json(nullptr));
  }
  // The file holds the bare code, with no newline or wrapping.
  EXPECT_EQ(tmp.read(kKeptLanguageFileName), "de");
  EXPECT_EQ(kept(), Json("de"));
  EXPECT_EQ(keep("zh-CN").ok(), true);
  EXPECT_EQ(kept(), Json("zh-CN"));
}

TEST_F(PageLanguageTest, RefusalsKeepTheEarlierChoice) {
  ASSERT_TRUE(keep("it").ok());
  // Only exact codes count: zh is refused although zh-CN is accepted, and the space before de is
  // not trimmed.
  for (const char* bad : {"DE", "pt-BR", " de", "zh", ""}) {
    auto r = keep(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("不支持的语言: ") + bad);
  }
  EXPECT_FALSE(keep(7).ok());
  EXPECT_EQ(kept(), Json("it"));

  // Without its folder (the data folder unusable), nothing is kept or read.
  const HeldFolder gone(tmp / "missing");
  auto r = call(gone, "app_keep_language", {{"locale", "de"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the chosen language could not be kept: No such file or directory (os error 2)");
  EXPECT_EQ(*call(gone, "app_kept_language"), Json(nullptr));
}

TEST_F(PageLanguageTest, WhatTheProgramDidNotWriteIsNoChoice) {
  const fs::path file = tmp / kKeptLanguageFileName;
  for (const char* content : {"de\n", "pt-BR", "", "dedededededededededede"}) {
    tmp.write(kKeptLanguageFileName, content);
    EXPECT_EQ(kept(), Json(nullptr)) << content;
  }
  fs::remove(file);
  // The content is a valid code, so only the link can be the reason for the null below.
  tmp.write("elsewhere", "de");
  fs::create_symlink(tmp / "elsewhere", file);
  EXPECT_EQ(kept(), Json(nullptr));
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(kept(), Json(nullptr));
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(kept(), Json(nullptr));
}

}  // namespace
}  // namespace brindle
