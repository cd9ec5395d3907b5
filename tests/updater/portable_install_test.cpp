// Installing an update over a portable copy: the folder's path always holds
// one whole version, whatever fails or wherever the process dies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <sys/resource.h>

#include "common/unique_fd.h"
#include "support/temp_folder.h"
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

class PortableInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_ / "lib");
    write(app_ / "brindle", "old program", 0755);
    write(app_ / "lib" / "old.txt", "old data", 0644);
    old_ = snapshot(app_);
    fs::create_directories(t_ / "src" / "brindle-2.0.0" / "lib");
    write(t_ / "src" / "brindle-2.0.0" / "brindle", "new program", 0755);
    write(t_ / "src" / "brindle-2.0.0" / "lib" / "new.txt", std::string(300000, 'n'), 0644);
    make_archive("new.tar.gz", "brindle-2.0.0");
  }
  static void write(const fs::path& p, const std::string& content, unsigned mode) {
    std::ofstream(p, std::ios::binary) << content;
    fs::permissions(p, fs::perms(mode));
  }
  void make_archive(const std::string& name, const std::string& top) {
    const std::string cmd =
        "tar -czf " + (t_ / name).string() + " -C " + (t_ / "src").string() + " " + top;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  Status install(const std::string& archive, InstallOptions options = {}) {
    if (options.program_relative_path.empty()) options.program_relative_path = "brindle";
    UniqueFd fd(open((t_ / archive).c_str(), O_RDONLY | O_CLOEXEC));
    return install_portable(fd.get(), app_.string(), options);
  }
  std::vector<std::string> entries_beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t_ / "apps")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder t_;
  fs::path app_ = t_ / "apps" / "brindle";
  std::map<std::string, std::string> old_;
};

TEST_F(PortableInstall, SwapsInTheNewVersionAndKeepsThePreviousUntilTheNextStart) {
  const auto expected_new = snapshot(t_ / "src" / "brindle-2.0.0");
  ASSERT_TRUE(install("new.tar.gz").ok());
  EXPECT_EQ(snapshot(app_), expected_new);
  EXPECT_EQ(snapshot(t_ / "apps" / "brindle.previous"), old_);
  EXPECT_EQ(entries_beside(), (std::vector<std::string>{"brindle", "brindle.previous"}));
  finish_portable_update(app_.string());
  EXPECT_EQ(entries_beside(), std::vector<std::string>{"brindle"});
}

TEST_F(PortableInstall, AFailedInstallLeavesTheCopyAsItWas) {
  fs::create_directories(t_ / "src" / "noprog");
  write(t_ / "src" / "noprog" / "readme", "x", 0644);
  make_archive("noprog.tar.gz", "noprog");
  fs::create_directories(t_ / "src" / "notexec");
  write(t_ / "src" / "notexec" / "brindle", "x", 0644);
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
}

TEST_F(PortableInstall, AFolderHoldingMoreThanTheProgramIsNotReplaced) {
  // A file the new release drops may go; a foreign top-level name or folder
  // would be lost with the previous version, so the install is refused.
  for (const fs::path& foreign : {app_ / "notes.txt", app_ / "lib" / "plugins"}) {
    if (foreign.filename() == "notes.txt")
      write(foreign, "mine", 0644);
    else
      fs::create_directories(foreign);
    const auto before = snapshot(app_);
    const Status s = install("new.tar.gz");
    EXPECT_TRUE(s.is(ErrorCode::kTargetExists)) << foreign;
    EXPECT_NE(s.error().find(fs::relative(foreign, app_).string()), std::string::npos) << s.error();
    EXPECT_EQ(snapshot(app_), before);
    EXPECT_EQ(entries_beside(), std::vector<std::string>{"brindle"});
    fs::remove_all(foreign);
  }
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
    finish_portable_update(app_.string());
    EXPECT_EQ(entries_beside(), std::vector<std::string>{"brindle"});
    EXPECT_EQ(snapshot(app_), now);
  }
}

}  // namespace
}  // namespace brindle::updater
