/*
 * Checks the native FileOps against real files in temporary folders. open_root_dir gives the
 * folder handle that names are looked up in; lock_open then gives a file handle for fingerprints
 * and renames, while probe_name goes from a name to a fingerprint in one call. Most tests share
 * native_file_ops(), and those that must act just before a rename build their own with a hook.
 * Error texts are compared whole, including the Win32 numbers that stand for Linux failures, such
 * as 2 for a missing name.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "platform/file_ops.h"
#include "support/temp_folder.h"

namespace brindle {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// EXPECT is used because a gtest ASSERT cannot return from a function that has a result. The path
// must name an existing folder that is not itself a link.
DirHandle open_dir(const std::string& path) {
  Result<DirHandle> d = native_file_ops().open_root_dir(path);
  EXPECT_TRUE(d.ok()) << d.error();
  return std::move(d.value());
}

// Opens the folder anew for each call and lets the handle go on return. That matters to the test
// below: a folder still held open would keep its inode number from being reused.
FileIdentity dir_identity(const std::string& path) {
  DirHandle d = open_dir(path);
  Result<FileIdentity> id = native_file_ops().handle_identity(d);
  EXPECT_TRUE(id.ok());
  return *id;
}

TEST(FileLayer, FolderIdentityIsStableAndChangesWhenRecreated) {
  TempFolder tmp;
  const std::string sub = (tmp / "root").string();
  fs::create_directory(sub);
  const FileIdentity first = dir_identity(sub);
  EXPECT_EQ(first, dir_identity(sub));
  // ext4 hands the freed inode number straight back; the generation differs.
  fs::remove(sub);
  fs::create_directory(sub);
  EXPECT_NE(first, dir_identity(sub));
}

TEST(FileLayer, OpenRootDirRefusesLinksAndMissingFolders) {
  TempFolder tmp;
  fs::create_directory(tmp / "real");
  // The target is a real folder that would open by its own name, so the refusal can only come from
  // the link.
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  Result<DirHandle> link = native_file_ops().open_root_dir((tmp / "link").string());
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error(), "授权目录本体是 reparse point，拒绝");
  Result<DirHandle> missing = native_file_ops().open_root_dir((tmp / "gone").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "无法打开授权目录句柄（Win32 错误码 2），拒绝降级");
}

TEST(FileLayer, FingerprintHashesContentAndReadsMetadata) {
  TempFolder tmp;
  tmp.write("abc.txt", "abc");
  tmp.write("empty.txt", "");
  // A last write before 1970 reads as 0.
  struct timespec old[2] = {{-1000, 0}, {-1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (tmp / "empty.txt").c_str(), old, 0), 0);
  DirHandle dir = open_dir(tmp.str());

  Result<FileHandle> abc = native_file_ops().lock_open(dir, "abc.txt");
  ASSERT_TRUE(abc.ok()) << abc.error();
  Result<HandleFingerprint> fp = native_file_ops().handle_fingerprint(*abc);
  ASSERT_TRUE(fp.ok()) << fp.error();
  EXPECT_EQ(fp->fingerprint.sha256, kAbcSha);
  EXPECT_EQ(fp->fingerprint.size, 3u);
  EXPECT_FALSE(fp->is_reparse);
  // Shows that the unit is milliseconds: the same time in seconds would be about a thousand times
  // smaller and fall below this bound.
  EXPECT_GT(fp->fingerprint.modified_ms, 1600000000000u);
  // Fingerprinting twice reads from the start again.
  EXPECT_EQ(native_file_ops().handle_fingerprint(*abc)->fingerprint.sha256, kAbcSha);

  ProbeResult empty = native_file_ops().probe_name(dir, "empty.txt");
  ASSERT_TRUE(std::holds_alternative<HandleFingerprint>(empty));
  const Fingerprint& efp = std::get<HandleFingerprint>(empty).fingerprint;
  EXPECT_EQ(efp.sha256, kEmptySha);
  EXPECT_EQ(efp.size, 0u);
  EXPECT_EQ(efp.modified_ms, 0u);
}

TEST(FileLayer, ProbeOutcomes) {
  TempFolder tmp;
  tmp.write("a.txt", "abc");
  fs::create_directory(tmp / "sub");
  fs::create_symlink(tmp / "a.txt", tmp / "link.txt");
  DirHandle dir = open_dir(tmp.str());
  FileOps& ops = native_file_ops();

  EXPECT_TRUE(std::holds_alternative<ProbeAbsent>(ops.probe_name(dir, "missing.txt")));
  EXPECT_TRUE(std::holds_alternative<ProbeAbsent>(ops.probe_name(dir, "nosub/a.txt")));
  // Resolved as a path this would reach the existing a.txt; absent shows that a name with
  // separators is not walked.
  EXPECT_TRUE(std::holds_alternative<ProbeAbsent>(ops.probe_name(dir, "sub/../a.txt")));
  // The length 7 keeps the NUL and the x after the five characters of a.txt. Cut at the NUL, the
  // name would match the existing file.
  EXPECT_TRUE(std::holds_alternative<ProbeAbsent>(ops.probe_name(dir, std::string("a.txt\0x", 7))));
  ProbeResult folder = ops.probe_name(dir, "sub");
  ASSERT_TRUE(std::holds_alternative<ProbeFailed>(folder));
  // A folder is there but cannot be fingerprinted, so the probe reports a failure rather than an
  // absent name.
  EXPECT_EQ(std::get<ProbeFailed>(folder).text, "探测打开失败 Win32 错误码 5");

  // The link itself, not its target.
  ProbeResult link = ops.probe_name(dir, "link.txt");
  ASSERT_TRUE(std::holds_alternative<HandleFingerprint>(link));
  EXPECT_TRUE(std::get<HandleFingerprint>(link).is_reparse);
  const FileIdentity target_id = std::get<HandleFingerprint>(ops.probe_name(dir, "a.txt")).fingerprint.identity;
  EXPECT_NE(std::get<HandleFingerprint>(link).fingerprint.identity, target_id);

  EXPECT_TRUE(ops.name_exists(dir, "link.txt"));
  // Existence is a wider question than probing: the folder counts here, though probe_name fails on
  // it.
  EXPECT_TRUE(ops.name_exists(dir, "sub"));
  EXPECT_FALSE(ops.name_exists(dir, "missing.txt"));
  EXPECT_FALSE(ops.name_exists(dir, "sub/x"));
}

TEST(FileLayer, AProbeAsksItsStopBetweenBlocksAndEndsWhereItSaysStop) {
  TempFolder tmp;
  constexpr int kBlocks = 64;
  tmp.write("big.bin", std::string(kBlocks * 65536, 'x'));
  DirHandle dir = open_dir(tmp.str());
  FileOps& ops = native_file_ops();

  int asked = 0;
  // The first two asks answer false and the third true, so the count also shows where the read
  // ended.
  ProbeResult stopped = ops.probe_name(dir, "big.bin", [&asked] { return ++asked == 3; });
  EXPECT_TRUE(std::holds_alternative<ProbeStopped>(stopped));
  EXPECT_EQ(asked, 3);  // two blocks read, none after the stop

  // A stop that never answers true is asked once per block and changes nothing.
  asked = 0;
  // The counter goes up from 0, so the test for a negative value is never true and the lambda only
  // counts.
  ProbeResult whole = ops.probe_name(dir, "big.bin", [&asked] { return ++asked < 0; });
  ASSERT_TRUE(std::holds_alternative<HandleFingerprint>(whole));
  const ProbeResult unstoppable = ops.probe_name(dir, "big.bin");
  ASSERT_TRUE(std::holds_alternative<HandleFingerprint>(unstoppable));
  EXPECT_EQ(std::get<HandleFingerprint>(whole).fingerprint, std::get<HandleFingerprint>(unstoppable).fingerprint);
  // 64 blocks of 65536 bytes need at least 64 asks. The bound is not exact, which leaves room for
  // an ask before the read that finds the end of the file.
  EXPECT_GE(asked, kBlocks);
}

TEST(FileLayer, LockOpenRefusesWhileAnotherHandleWrites) {
  TempFolder tmp;
  tmp.write("busy.txt", "data");
  DirHandle dir = open_dir(tmp.str());
  {
    // The writer only has to be open, not writing, for the lock to be refused. The scope closes
    // it, so the second lock_open shows that the refusal depended on it and left nothing behind.
    UniqueFd writer(::open((tmp / "busy.txt").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    Result<FileHandle> locked = native_file_ops().lock_open(dir, "busy.txt");
    ASSERT_FALSE(locked.ok());
    EXPECT_TRUE(locked.is(ErrorCode::kFileOccupied));
    EXPECT_EQ(locked.error(), "FILE_OCCUPIED");
  }
  EXPECT_TRUE(native_file_ops().lock_open(dir, "busy.txt").ok());
}

TEST(FileLayer, NonRegularFilesAreRefusedWithoutBlocking) {
  TempFolder tmp;
  ASSERT_EQ(mkfifo((tmp / "pipe").c_str(), 0600), 0);
  fs::create_directory(tmp / "sub");
  DirHandle dir = open_dir(tmp.str());
  // A FIFO opened for reading would wait for a writer forever.
  auto done = std::async(std::launch::async, [&] {
    Result<FileHandle> fifo = native_file_ops().lock_open(dir, "pipe");
    ProbeResult probe = native_file_ops().probe_name(dir, "pipe");
    // The words "opened" and the empty text mark the wrong outcomes; neither equals a text
    // expected below.
    return std::make_pair(fifo.ok() ? std::string("opened") : fifo.error(),
                          std::holds_alternative<ProbeFailed>(probe) ? std::get<ProbeFailed>(probe).text : "");
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [lock_text, probe_text] = done.get();
  EXPECT_EQ(lock_text, "无法锁定打开（Win32 错误码 5）");
  EXPECT_EQ(probe_text, "探测打开失败 Win32 错误码 5");
  EXPECT_EQ(native_file_ops().lock_open(dir, "sub").error(), "无法锁定打开（Win32 错误码 5）");
  EXPECT_EQ(native_file_ops().lock_open(dir, "missing").error(), "无法锁定打开（Win32 错误码 2）");
  // lock_open refuses a name with a separator under its own number, 123, where probe_name calls
  // such a name absent.
  EXPECT_EQ(native_file_ops().lock_open(dir, "sub/x").error(), "无法锁定打开（Win32 错误码 123）");
}

TEST(FileLayer, RenameNeverReplacesAndKeepsTheHandle) {
  TempFolder tmp;
  tmp.write("a.txt", "A");
  tmp.write("b.txt", "B");
  DirHandle dir = open_dir(tmp.str());
  Result<FileHandle> a = native_file_ops().lock_open(dir, "a.txt");
  ASSERT_TRUE(a.ok());

  // The refused rename must leave both files as they were and the handle usable, as the same
  // handle is renamed for real further down.
  Status taken = native_file_ops().atomic_rename(*a, dir, "b.txt");
  EXPECT_TRUE(taken.is(ErrorCode::kTargetExists));
  EXPECT_EQ(taken.error(), "TARGET_EXISTS");
  EXPECT_EQ(tmp.read("a.txt"), "A");
  EXPECT_EQ(tmp.read("b.txt"), "B");
  // Linux itself would allow a question mark in a name; the refusal comes from the layer's own
  // name rules.
  EXPECT_EQ(native_file_ops().atomic_rename(*a, dir, "c?.txt").error(), "目标名非法，拒绝执行: 包含非法字符 ?");

  Status ok = native_file_ops().atomic_rename(*a, dir, "c.txt");
  ASSERT_TRUE(ok.ok()) << ok.error();
  // A successful rename also updates the name in the handle, so a later rename starts from c.txt
  // and not from a.txt.
  EXPECT_EQ(a->name, "c.txt");
  EXPECT_FALSE(tmp.exists("a.txt"));
  EXPECT_EQ(tmp.read("c.txt"), "A");
  EXPECT_EQ(native_file_ops().handle_fingerprint(*a)->fingerprint.size, 1u);
}

TEST(FileLayer, RenameHookRunsBeforeEachRenameAndCanFailIt) {
  TempFolder tmp;
  tmp.write("a.txt", "A");
  std::string seen;
  std::unique_ptr<FileOps> ops = make_native_file_ops([&](const std::string& from, const std::string& to) -> Status {
    seen = from + ">" + to;
    // The hook's error becomes the result of atomic_rename, and the rename itself does not take
    // place.
    return err("injected");
  });
  DirHandle dir = open_dir(tmp.str());
  Result<FileHandle> a = ops->lock_open(dir, "a.txt");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(ops->atomic_rename(*a, dir, "b.txt").error(), "injected");
  EXPECT_EQ(seen, "a.txt>b.txt");
  EXPECT_TRUE(tmp.exists("a.txt"));
  EXPECT_FALSE(tmp.exists("b.txt"));
}

TEST(FileLayer, RenameOfASwappedSourceIsUndoneAndRefused) {
  // A lease does not stop others from renaming: swap another file in under
  // the locked name right before the rename.
  TempFolder tmp;
  tmp.write("a.txt", "locked");
  tmp.write("other.txt", "foreign");
  // Lets the hook swap only once. On a second run other.txt would already be gone and fs::rename
  // would throw.
  bool swap = true;
  std::unique_ptr<FileOps> ops = make_native_file_ops([&](const std::string&, const std::string&) -> Status {
    if (swap) {
      // After both moves the locked file is moved.txt and the foreign one is a.txt, while the
      // handle still holds the first under the name a.txt.
      fs::rename(tmp / "a.txt", tmp / "moved.txt");
      fs::rename(tmp / "other.txt", tmp / "a.txt");
      swap = false;
    }
    return ok_status();
  });
  DirHandle dir = open_dir(tmp.str());
  Result<FileHandle> a = ops->lock_open(dir, "a.txt");
  ASSERT_TRUE(a.ok());
  Status st = ops->atomic_rename(*a, dir, "b.txt");
  ASSERT_FALSE(st.ok());
  // The rename has by then carried the foreign file to b.txt. Comparing its identity with the held
  // file exposes the swap, and the file is moved back, which the next two checks confirm.
  EXPECT_EQ(st.error(), "重命名后文件身份不符（源文件被外部替换），已尝试还原");
  EXPECT_EQ(tmp.read("a.txt"), "foreign");
  EXPECT_FALSE(tmp.exists("b.txt"));
  // The name no longer holds the locked file: refused before any rename.
  EXPECT_EQ(ops->atomic_rename(*a, dir, "b.txt").error(), "原子重命名失败 Win32 错误码 2");
}

TEST(FileLayer, LinksAreLockedAsThemselvesAndNeverRenamed) {
  TempFolder tmp;
  tmp.write("a.txt", "abc");
  fs::create_symlink("a.txt", tmp / "l.txt");
  DirHandle dir = open_dir(tmp.str());
  Result<FileHandle> link = native_file_ops().lock_open(dir, "l.txt");
  ASSERT_TRUE(link.ok()) << link.error();
  EXPECT_TRUE(link->is_link);
  EXPECT_TRUE(native_file_ops().handle_fingerprint(*link)->is_reparse);
  // The name m.txt is free, so the refusal is due to the handle being a link, although locking and
  // fingerprinting it both work.
  EXPECT_FALSE(native_file_ops().atomic_rename(*link, dir, "m.txt").ok());
  EXPECT_TRUE(tmp.exists("l.txt"));
}

TEST(FileLayer, FinalDirPath) {
  TempFolder tmp;
  fs::create_directory(tmp / "d");
  DirHandle dir = open_dir((tmp / "d").string());
  EXPECT_EQ(*native_file_ops().final_dir_path(dir), (tmp / "d").string());
  // Follows the folder when it moves.
  fs::rename(tmp / "d", tmp / "e");
  EXPECT_EQ(*native_file_ops().final_dir_path(dir), (tmp / "e").string());
  // A folder that was deleted has no path.
  fs::remove(tmp / "e");
  Result<std::string> gone = native_file_ops().final_dir_path(dir);
  ASSERT_FALSE(gone.ok());
  // Linux adds " (deleted)" to the path of an open folder that has been removed. The text is
  // refused as a path and appears only in the error, after the folder's last name, e.
  EXPECT_EQ(gone.error(), "目录路径非规范扩展形态，拒绝: " + (tmp / "e").string() + " (deleted)");
}

TEST(FileLayer, RootLockErrorWrapsTheText) {
  EXPECT_EQ(format_root_lock_error("x"), "无法锁定授权目录: x");
}

}  // namespace
}  // namespace brindle
