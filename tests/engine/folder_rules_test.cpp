// What a folder's file system and rights mean for renaming in it: whether
// names are matched regardless of case, and whether this process may rename
// its entries at all.
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine/plan.h"
#include "platform/file_ops.h"
#include "support/temp_folder.h"

namespace brindle {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// A file system mounted on a fresh folder for one test and detached after
// it. `skip` says why nothing could be mounted on this machine.
class ScratchMount {
 public:
  ScratchMount() { fs::create_directory(point_); }
  ~ScratchMount() {
    if (mounted_) umount2(point_.c_str(), MNT_DETACH);
  }

  bool mount_tmpfs() {
    if (::mount("none", point_.c_str(), "tmpfs", 0, "size=4m") != 0) {
      skip = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return false;
    }
    return mounted_ = true;
  }

  // Makes a 16 MiB image with `mkfs` (the image path is appended) and
  // mounts it through a loop device.
  bool mount_image(const std::string& fstype, const std::string& mkfs) {
    if (geteuid() != 0) {
      skip = "loop mounts need root";
      return false;
    }
    const fs::path image = base_ / "fs.img";
    std::ofstream(image).close();
    fs::resize_file(image, 16 << 20);
    if (std::system((mkfs + " " + image.string() + " >/dev/null 2>&1").c_str()) != 0) {
      skip = "cannot run " + mkfs;
      return false;
    }
    const std::string mount = "mount -o loop -t " + fstype + " " + image.string() + " " + point_.string();
    if (std::system((mount + " >/dev/null 2>&1").c_str()) != 0) {
      skip = "this kernel or container cannot loop-mount " + fstype + " made by " + mkfs;
      return false;
    }
    return mounted_ = true;
  }

  const fs::path& point() const { return point_; }
  std::string skip;

 private:
  TempFolder base_;
  fs::path point_ = base_ / "mnt";
  bool mounted_ = false;
};

bool folds_case(const fs::path& folder) {
  Result<DirHandle> dir = native_file_ops().open_root_dir(folder.string());
  EXPECT_TRUE(dir.ok()) << dir.error();
  return dir.ok() && native_file_ops().folds_case(*dir);
}

void write(const fs::path& p) { std::ofstream(p) << "x"; }

// The status of a preview that renames a.txt to A.txt in the folder.
std::string case_only_status(const fs::path& folder) {
  write(folder / "a.txt");
  Result<Plan> plan = build_plan(EngineEnv{}, folder.string(), {ScanEntry{0, "a.txt"}}, {0},
                                 RenameRule(RenameRule::Replace{"a", "A"}));
  if (!plan) return plan.error();
  const PlanStatus& s = plan->items.at(0).status;
  return s.is_conflict() ? s.reason : s.kind == PlanStatus::Kind::kReady ? "ready" : "unchanged";
}

TEST(FolderCase, CaseSensitiveFoldersCompareNamesExactly) {
  ScratchMount tmpfs;
  if (tmpfs.mount_tmpfs()) {
    // A tmpfs mounted without the casefold option is case-sensitive.
    EXPECT_FALSE(folds_case(tmpfs.point()));
    EXPECT_EQ(case_only_status(tmpfs.point()), "ready");
    return;
  }
  TempFolder tmp;
  if (folds_case(tmp.path())) GTEST_SKIP() << tmpfs.skip << ", and the temporary folder folds case";
  EXPECT_EQ(case_only_status(tmp.path()), "ready");
}

TEST(FolderCase, VfatFoldsCase) {
  ScratchMount vfat;
  if (!vfat.mount_image("vfat", "mkfs.vfat")) GTEST_SKIP() << vfat.skip;
  EXPECT_TRUE(folds_case(vfat.point()));
  EXPECT_EQ(case_only_status(vfat.point()), "仅大小写变化，不支持");
}

TEST(FolderCase, CasefoldAttributeFoldsCaseInThatFolderOnly) {
  ScratchMount ext4;
  if (!ext4.mount_image("ext4", "mkfs.ext4 -q -F -O casefold")) GTEST_SKIP() << ext4.skip;
  const fs::path folded = ext4.point() / "folded";
  fs::create_directory(folded);
  ASSERT_EQ(std::system(("chattr +F " + folded.string()).c_str()), 0);
  EXPECT_FALSE(folds_case(ext4.point()));
  EXPECT_TRUE(folds_case(folded));
  EXPECT_EQ(case_only_status(folded), "仅大小写变化，不支持");
}

// Runs `body` in a child process, as an unprivileged user when the test runs
// as root (root passes every permission check but a read-only mount's), and
// gives back the text it returned.
std::string in_child(const std::function<std::string()>& body, bool drop_root) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    if (drop_root && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
         setresuid(kNobody, kNobody, kNobody) != 0)) {
      out = "could not drop root";
    } else {
      out = body();
    }
    (void)!::write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// "ok" or the lock's failure text, for one name in one folder.
std::string lock_result(const fs::path& folder, const std::string& name) {
  Result<DirHandle> dir = native_file_ops().open_root_dir(folder.string());
  if (!dir) return dir.error();
  Result<FileHandle> locked = native_file_ops().lock_open(*dir, name);
  if (locked) return "ok";
  return locked.error() + (locked.is(ErrorCode::kPermissionDenied) ? " [denied]" : "");
}

TEST(RenameRight, LockIsRefusedWhereTheFolderForbidsRenaming) {
  TempFolder tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const bool root = geteuid() == 0;
  struct Case {
    const char* folder;
    mode_t mode;
    uid_t folder_owner;
    const char* file;
    uid_t file_owner;
    const char* expected;
  };
  // In a sticky folder only the file's owner, the folder's owner or a
  // privileged process may rename.
  const Case cases[] = {
      {"read-only", 0555, 0, "a.txt", 0, "无法锁定打开（Win32 错误码 5） [denied]"},
      {"writable", 0777, 0, "a.txt", 0, "ok"},
      {"sticky", 01777, 0, "theirs.txt", 0, "无法锁定打开（Win32 错误码 5） [denied]"},
      {"sticky", 01777, 0, "mine.txt", kNobody, "ok"},
      {"sticky, my folder", 01777, kNobody, "theirs.txt", 0, "ok"},
  };
  for (const Case& c : cases) {
    const fs::path folder = tmp / c.folder;
    fs::create_directories(folder);
    write(folder / c.file);
    if (root) {
      ASSERT_EQ(chown((folder / c.file).c_str(), c.file_owner, c.file_owner), 0);
      ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    }
  }
  for (const Case& c : cases) ASSERT_EQ(chmod((tmp / c.folder).c_str(), c.mode), 0);
  for (const Case& c : cases) {
    // Without root there is no other owner to give files to.
    if (!root && (c.file_owner != 0 || c.folder_owner != 0 || (c.mode & S_ISVTX) != 0)) continue;
    SCOPED_TRACE(std::string(c.folder) + "/" + c.file);
    EXPECT_EQ(in_child([&] { return lock_result(tmp / c.folder, c.file); }, true), c.expected);
  }

  // The preview, not the run, is where the user learns of it.
  const fs::path ro = tmp / "read-only";
  EXPECT_EQ(in_child(
                [&] {
                  Result<Plan> plan = build_plan(EngineEnv{}, ro.string(), {ScanEntry{0, "a.txt"}}, {0},
                                                 RenameRule(RenameRule::Affix{"p", ""}));
                  return plan ? std::string("planned") : plan.error();
                },
                true),
            "无法读取 a.txt: 无法锁定打开（Win32 错误码 5）");
  // Root may rename there.
  if (root) {
    EXPECT_EQ(lock_result(ro, "a.txt"), "ok");
  }
}

TEST(RenameRight, ReadOnlyFileSystemRefusesTheLockEvenForRoot) {
  ScratchMount tmpfs;
  if (!tmpfs.mount_tmpfs()) GTEST_SKIP() << tmpfs.skip;
  write(tmpfs.point() / "a.txt");
  ASSERT_EQ(::mount("none", tmpfs.point().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(lock_result(tmpfs.point(), "a.txt"), "无法锁定打开（Win32 错误码 19）");
}

}  // namespace
}  // namespace brindle
