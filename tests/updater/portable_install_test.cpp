// Installing an update over a portable copy: the folder's path always holds
// one whole version, whatever fails or wherever the process dies; and nothing
// the program did not make, in the folder or beside it, is ever deleted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "common/unique_fd.h"
#include "support/temp_folder.h"
#include "updater/install_record.h"
#include "updater/portable_install.h"

namespace brindle::updater {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "dir";
    else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

void write(const fs::path& p, const std::string& content, unsigned mode = 0644) {
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, fs::perms(mode));
}

// Writes the release's list of what it ships into the release folder `root`,
// naming everything now in it, as packaging does.
void write_release_files(const fs::path& root) {
  const fs::path list = root / kReleaseFilesPath;
  fs::create_directories(list.parent_path());
  std::string text = std::string(kReleaseFilesPath) + "\n";
  for (const auto& [rel, what] : snapshot(root))
    if (rel != kReleaseFilesPath) text += rel + "\n";
  write(list, text);
}

class PortableInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_ / "lib");
    write(app_ / "brindle", "old program", 0755);
    write(app_ / "lib" / "old.txt", "old data");
    write_release_files(app_);
    old_ = snapshot(app_);
    const fs::path next = t_ / "src" / "brindle-2.0.0";
    fs::create_directories(next / "lib");
    write(next / "brindle", "new program", 0755);
    write(next / "lib" / "new.txt", std::string(300000, 'n'));
    write_release_files(next);
    make_archive("new.tar.gz", "brindle-2.0.0");
  }
  void make_archive(const std::string& name, const std::string& top) {
    const std::string cmd = "tar -czf " + (t_ / name).string() + " -C " + (t_ / "src").string() + " " + top;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  Status install(const std::string& archive, InstallOptions options = {}) {
    if (options.program_relative_path.empty()) options.program_relative_path = "brindle";
    options.record_dir = record_.string();
    UniqueFd fd(open((t_ / archive).c_str(), O_RDONLY | O_CLOEXEC));
    return install_portable(fd.get(), app_.string(), options);
  }
  void finish() { finish_portable_update(app_.string(), record_.string()); }
  std::vector<std::string> entries_beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t_ / "apps")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder t_;
  fs::path app_ = t_ / "apps" / "brindle";
  fs::path record_ = t_ / "state" / "updates";
  std::map<std::string, std::string> old_;
};

TEST_F(PortableInstall, SwapsInTheNewVersionAndKeepsThePreviousUntilTheNextStart) {
  const auto expected_new = snapshot(t_ / "src" / "brindle-2.0.0");
  ASSERT_TRUE(install("new.tar.gz").ok());
  EXPECT_EQ(snapshot(app_), expected_new);
  EXPECT_EQ(snapshot(t_ / "apps" / "brindle.previous"), old_);
  EXPECT_EQ(entries_beside(), (std::vector<std::string>{"brindle", "brindle.previous"}));
  // A second install before any start replaces the previous version it made.
  ASSERT_TRUE(install("new.tar.gz").ok());
  EXPECT_EQ(snapshot(t_ / "apps" / "brindle.previous"), expected_new);
  EXPECT_EQ(entries_beside(), (std::vector<std::string>{"brindle", "brindle.previous"}));
  finish();
  EXPECT_EQ(entries_beside(), std::vector<std::string>{"brindle"});
  EXPECT_EQ(snapshot(app_), expected_new);
}

TEST_F(PortableInstall, AFailedInstallLeavesTheCopyAsItWas) {
  fs::create_directories(t_ / "src" / "noprog");
  write(t_ / "src" / "noprog" / "readme", "x");
  make_archive("noprog.tar.gz", "noprog");
  fs::create_directories(t_ / "src" / "notexec");
  write(t_ / "src" / "notexec" / "brindle", "x");
  make_archive("notexec.tar.gz", "notexec");
  t_.write("junk.tar.gz", "junk");
  for (const char* archive : {"noprog.tar.gz", "notexec.tar.gz", "junk.tar.gz"}) {
    EXPECT_FALSE(install(archive).ok()) << archive;
    EXPECT_EQ(snapshot(app_), old_) << archive;
    EXPECT_EQ(entries_beside(), std::vector<std::string>{"brindle"}) << archive;
  }
  // A full disk while unpacking.
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{100000, 100000};
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(install("new.tar.gz").is(ErrorCode::kTooLarge) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(snapshot(app_), old_);
  EXPECT_EQ(entries_beside(), std::vector<std::string>{"brindle"});
  // No record can be kept: nothing is made.
  fs::remove_all(record_);
  write(record_, "a file where the state folder belongs");
  EXPECT_FALSE(install("new.tar.gz").ok());
  EXPECT_EQ(snapshot(app_), old_);
  EXPECT_EQ(entries_beside(), std::vector<std::string>{"brindle"});
}

TEST_F(PortableInstall, AFolderHoldingWhatTheReleaseDoesNotShipIsNotReplaced) {
  // A file the running release lists may go with it, even when the update
  // drops it (lib/old.txt); anything else, at any depth, would be lost with
  // the previous version, so the install is refused, naming it.
  fs::create_directories(t_ / "elsewhere" / "big");
  write(t_ / "elsewhere" / "big" / "file", "not in the copy");
  struct Case {
    std::string foreign;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"notes.txt", [](const fs::path& p) { write(p, "mine"); }},
      {"lib/my-helper.sh", [](const fs::path& p) { write(p, "#!/bin/sh\n", 0755); }},
      {"share/brindle/notes", [](const fs::path& p) { fs::create_directories(p); }},
      {"lib/data", [&](const fs::path& p) { fs::create_directory_symlink(t_ / "elsewhere" / "big", p); }},
  };
  for (const auto& c : cases) {
    c.make(app_ / c.foreign);
    const auto before = snapshot(app_);
    const Status s = install("new.tar.gz");
    EXPECT_TRUE(s.is(ErrorCode::kTargetExists)) << c.foreign;
    EXPECT_NE(s.error().find(" holds " + c.foreign + ","), std::string::npos) << s.error();
    EXPECT_EQ(snapshot(app_), before);
    EXPECT_EQ(entries_beside(), std::vector<std::string>{"brindle"});
    fs::remove(app_ / c.foreign);
  }
  EXPECT_EQ(snapshot(t_ / "elsewhere"),
            (std::map<std::string, std::string>{{"big", "dir"}, {"big/file", "not in the copy"}}));

  // A copy without the list (an older build, a build folder) cannot tell
  // the user's files from the program's: refused, saying so.
  fs::remove(app_ / kReleaseFilesPath);
  const auto before = snapshot(app_);
  const Status s = install("new.tar.gz");
  EXPECT_TRUE(s.is(ErrorCode::kTargetExists));
  EXPECT_NE(s.error().find("no list of the files its release ships (" + (app_ / kReleaseFilesPath).string() + ")"),
            std::string::npos)
      << s.error();
  EXPECT_EQ(snapshot(app_), before);
  EXPECT_EQ(entries_beside(), std::vector<std::string>{"brindle"});
}

// The look for what the release does not ship holds a few descriptors
// whatever the depth of the copy: one per level would run out part way.
TEST_F(PortableInstall, ACopyDeeperThanTheOpenFileLimitIsLookedThroughWhole) {
  fs::path deep = app_ / "lib" / "deep";
  std::string deep_rel = "lib/deep";
  for (int i = 0; i < 200; ++i) {
    deep /= "d";
    deep_rel += "/d";
  }
  fs::create_directories(deep);
  write(deep / "leaf", "listed");
  write_release_files(app_);
  write(deep / "mine", "not listed");
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit lim{64, 64};
    setrlimit(RLIMIT_NOFILE, &lim);
    const Status refused = install("new.tar.gz");
    if (refused.ok() || refused.error().find(" holds " + deep_rel + "/mine,") == std::string::npos) _exit(1);
    fs::remove(deep / "mine");
    _exit(install("new.tar.gz").ok() ? 0 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // 1: the foreign file went unseen, 2: the install failed
  EXPECT_EQ(snapshot(app_).at("brindle"), "new program");
  EXPECT_FALSE(fs::exists(app_ / "lib" / "deep"));
}

TEST_F(PortableInstall, NothingBesideTheCopyIsRemovedUnlessAnInstallRecordedMakingIt) {
  // Names like the install's own, made by someone else; and a link under the
  // previous version's name.
  fs::create_directories(t_ / "apps" / "brindle.previous" / "photos");
  write(t_ / "apps" / "brindle.previous" / "photos" / "a.jpg", "jpeg");
  fs::create_directories(t_ / "apps" / ".brindle.new-x");
  write(t_ / "apps" / ".brindle.new-x" / "draft", "words");
  fs::create_directories(t_ / "apps" / ".brindle.new-empty");
  const auto beside = snapshot(t_ / "apps");
  finish();
  EXPECT_EQ(snapshot(t_ / "apps"), beside);

  // An install does not replace a previous version it did not make.
  const Status s = install("new.tar.gz");
  EXPECT_TRUE(s.is(ErrorCode::kTargetExists));
  EXPECT_NE(s.error().find((t_ / "apps" / "brindle.previous").string() + " is in the way"), std::string::npos)
      << s.error();
  EXPECT_EQ(snapshot(t_ / "apps"), beside);

  // Names the record holds, whose folders are no longer the recorded ones:
  // a folder re-made under the name, a link put in its place, and a staging
  // folder recorded before it was made that now holds something.
  fs::remove_all(t_ / "apps" / "brindle.previous");
  ASSERT_TRUE(install("new.tar.gz").ok());
  fs::remove_all(t_ / "apps" / "brindle.previous");
  fs::create_directories(t_ / "apps" / "brindle.previous");
  write(t_ / "apps" / "brindle.previous" / "mine", "kept");
  auto record = InstallRecord::open(record_.string(), false);
  ASSERT_TRUE(record.ok());
  const auto apps_id = HeldFolder(t_ / "apps").identity();
  ASSERT_TRUE(apps_id);
  fs::create_directories(t_ / "elsewhere");
  write(t_ / "elsewhere" / "file", "kept too");
  auto lines = record->entries();
  lines.push_back({*apps_id, ".brindle.new-x", std::nullopt});
  lines.push_back({*apps_id, ".brindle.new-link", HeldFolder(t_ / "elsewhere").identity()});
  ASSERT_TRUE(record->save(lines).ok());
  fs::create_directory_symlink(t_ / "elsewhere", t_ / "apps" / ".brindle.new-link");
  const auto after = snapshot(t_ / "apps");
  finish();
  EXPECT_EQ(snapshot(t_ / "apps"), after);
  EXPECT_EQ(t_.read("elsewhere/file"), "kept too");
}

TEST_F(PortableInstall, AStartRemovesWhatAnInterruptedInstallRecordedMaking) {
  // The record's line for a staging folder is written before the folder is
  // made; a crash right after making it leaves it empty and unidentified.
  const auto apps_id = HeldFolder(t_ / "apps").identity();
  ASSERT_TRUE(apps_id);
  {
    auto record = InstallRecord::open(record_.string(), true);
    ASSERT_TRUE(record.ok());
    ASSERT_TRUE(record->save({{*apps_id, ".brindle.new-0123", std::nullopt}}).ok());
  }
  fs::create_directories(t_ / "apps" / ".brindle.new-0123");
  finish();
  EXPECT_EQ(entries_beside(), std::vector<std::string>{"brindle"});
  // Lines for folders that are gone are dropped.
  auto record = InstallRecord::open(record_.string(), false);
  ASSERT_TRUE(record.ok());
  EXPECT_TRUE(record->entries().empty());
}

TEST_F(PortableInstall, AKilledInstallLeavesOneWholeVersion) {
  const auto expected_new = snapshot(t_ / "src" / "brindle-2.0.0");
  for (InstallStep step : {InstallStep::kStagingCreated, InstallStep::kUnpacked, InstallStep::kSwapped,
                           InstallStep::kPreviousKept}) {
    SCOPED_TRACE(static_cast<int>(step));
    fs::remove_all(t_ / "apps");
    SetUp();
    const pid_t pid = fork();
    if (pid == 0) {
      InstallOptions o;
      o.after_step = [step](InstallStep s) {
        if (s == step) raise(SIGKILL);
      };
      (void)install("new.tar.gz", o);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto now = snapshot(app_);
    EXPECT_TRUE(now == old_ || now == expected_new);
    EXPECT_EQ(now == expected_new, step >= InstallStep::kSwapped);
    finish();
    EXPECT_EQ(entries_beside(), std::vector<std::string>{"brindle"});
    EXPECT_EQ(snapshot(app_), now);
  }
}

}  // namespace
}  // namespace brindle::updater
