#include "platform/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "support/temp_folder.h"

namespace brindle {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

UniqueFd open_folder(const fs::path& p) { return UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

TEST(FileUtil, RemoveTreeRemovesLinksAsThemselvesNeverWhatTheyPointTo) {
  TempFolder tmp;
  fs::create_directories(tmp / "outside" / "keep");
  put(tmp / "outside" / "keep" / "file.txt", "user data");
  fs::create_directories(tmp / "tree" / "sub" / "deeper");
  put(tmp / "tree" / "sub" / "deeper" / "a", "x");
  fs::create_directory_symlink(tmp / "outside", tmp / "tree" / "sub" / "to-outside");
  fs::create_symlink(tmp / "outside" / "keep" / "file.txt", tmp / "tree" / "file-link");
  UniqueFd root = open_folder(tmp.path());

  EXPECT_EQ(remove_tree_at(root.get(), "tree"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tree")));
  EXPECT_EQ(read(tmp / "outside" / "keep" / "file.txt"), "user data");
  EXPECT_EQ(remove_tree_at(root.get(), "absent"), 0);

  // A link named as the tree itself is unlinked, its target untouched.
  fs::create_directory_symlink(tmp / "outside", tmp / "linked-tree");
  EXPECT_EQ(remove_tree_at(root.get(), "linked-tree"), 0);
  EXPECT_EQ(read(tmp / "outside" / "keep" / "file.txt"), "user data");
}

// A tree far deeper than the descriptors the process may hold: a walk that
// kept one per level would fail with EMFILE part way and leave it.
TEST(FileUtil, RemovesATreeDeeperThanTheOpenFileLimit) {
  TempFolder tmp;
  fs::path deep = tmp / "tree";
  for (int i = 0; i < 300; ++i) deep /= "d";
  fs::create_directories(deep);
  put(deep / "leaf", "x");
  for (int i = 0; i < 50; ++i) fs::create_directory(tmp / "tree" / ("wide" + std::to_string(i)));
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit lim{32, 32};
    setrlimit(RLIMIT_NOFILE, &lim);
    UniqueFd root = open_folder(tmp.path());
    _exit(remove_tree_at(root.get(), "tree") == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(tmp / "tree"));
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Between emptying tree/p/c and climbing back to p, the tree is changed
// under the walk; in both cases ".." of c is no longer p, and the walk must
// stop there rather than remove p's other names from whatever holds c now.
TEST(FileUtil, EmptyFolderStopsWhenTheFolderAboveIsNoLongerTheOneItCameFrom) {
  struct Case {
    const char* what;
    bool reuse_number;  // else c is just moved into another folder
  } cases[] = {{"moved away", false}, {"parent replaced under its inode number", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    fs::create_directories(tmp / "tree" / "p" / "c");
    fs::create_directories(tmp / "other");
    fs::create_directories(tmp / "parked");
    put(tmp / "tree" / "p" / "c" / "x", "ours");
    for (const char* f : {"f1", "f2", "f3"}) put(tmp / "tree" / "p" / f, "ours");
    const ino_t p_number = inode_of(tmp / "tree" / "p");
    fs::path theirs;  // the folder that holds c when the walk climbs
    auto swap = [&](const std::string& path) {
      if (path != "p/c") return;
      if (!c.reuse_number) {
        theirs = tmp / "other";
      } else {
        // Empty p, remove it, and make folders until one gets its number.
        fs::rename(tmp / "tree" / "p" / "c", tmp / "parked" / "c");
        for (const char* f : {"f1", "f2", "f3"}) fs::rename(tmp / "tree" / "p" / f, tmp / "parked" / f);
        fs::remove(tmp / "tree" / "p");
        for (int i = 0; i < 200 && theirs.empty(); ++i) {
          const fs::path q = tmp / "other" / ("q" + std::to_string(i));
          fs::create_directory(q);
          if (inode_of(q) == p_number) theirs = q;
        }
        if (theirs.empty()) return;
      }
      for (const char* f : {"f1", "f2", "f3"}) put(theirs / f, "theirs");
      fs::rename(c.reuse_number ? tmp / "parked" / "c" : tmp / "tree" / "p" / "c", theirs / "c");
    };
    UniqueFd tree = open_folder(tmp / "tree");
    const int result = empty_folder(tree.get(), swap);
    if (theirs.empty()) GTEST_SKIP() << "the file system gave the removed folder's inode number to no new folder";
    EXPECT_EQ(result, ESTALE);
    for (const char* f : {"f1", "f2", "f3"}) EXPECT_EQ(read(theirs / f), "theirs") << f;
    EXPECT_TRUE(fs::exists(theirs / "c"));
  }
}

// The climb from the first level into the held folder is checked as well:
// p is moved out of the tree while the walk is in it, so ".." of p is
// another folder, and the walk must stop rather than go on as though it were
// back in the held one.
TEST(FileUtil, EmptyFolderStopsWhenTheHeldFolderIsNoLongerAboveTheFirstLevel) {
  TempFolder tmp;
  fs::create_directories(tmp / "tree" / "p");
  fs::create_directories(tmp / "other");
  put(tmp / "tree" / "p" / "f", "ours");
  put(tmp / "tree" / "q", "after p");
  put(tmp / "other" / "theirs", "theirs");
  std::vector<std::string> climbs;
  auto move_p = [&](const std::string& path) {
    climbs.push_back(path);
    if (path == "p") fs::rename(tmp / "tree" / "p", tmp / "other" / "p");
  };
  UniqueFd tree = open_folder(tmp / "tree");
  EXPECT_EQ(empty_folder(tree.get(), move_p), ESTALE);
  EXPECT_EQ(climbs, std::vector<std::string>{"p"});
  EXPECT_EQ(read(tmp / "tree" / "q"), "after p") << "the walk went on in the held folder";
  EXPECT_EQ(read(tmp / "other" / "theirs"), "theirs");
  EXPECT_TRUE(fs::is_directory(tmp / "other" / "p"));
}

// What the allocator holds now: the sanitizers' own count where one replaces
// malloc, else glibc's (small blocks and mapped ones).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
}  // namespace
}  // namespace brindle
// The sanitizers' runtime has it; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
namespace brindle {
namespace {
#endif

size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A chain of folders thousands deep (made one level at a time from the
// level above, as no path could name its bottom): what the walk keeps at
// the bottom grows with the depth, not with the sum of every level's path,
// and the paths it gives are still whole.
TEST(FileUtil, WalkKeepsMemoryInLineWithItsDepth) {
  constexpr int kDepth = 3000;
  const std::string level_name = "level-dir";
  TempFolder tmp;
  UniqueFd root = open_folder(tmp.path());
  ASSERT_EQ(::mkdirat(root.get(), "tree", 0700), 0);
  {
    UniqueFd at(::openat(root.get(), "tree", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(::mkdirat(at.get(), level_name.c_str(), 0700), 0);
      at = UniqueFd(::openat(at.get(), level_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(at);
    }
    UniqueFd leaf(::openat(at.get(), "leaf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(leaf);
  }
  std::string bottom;
  for (int i = 0; i < kDepth; ++i) bottom += level_name + "/";
  bottom += "leaf";

  UniqueFd tree(::openat(root.get(), "tree", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t entries = 0, peak = 0;
  bool leaf_path_whole = false;
  TreeWalk walk;
  walk.entry = [&](int, const std::string& path, const std::string& name, const struct stat& st) {
    ++entries;
    peak = std::max(peak, heap_in_use());
    if (name == "leaf") leaf_path_whole = path == bottom;
    return S_ISDIR(st.st_mode) ? TreeWalk::kInto : 0;
  };
  const size_t before = heap_in_use();
  ASSERT_EQ(walk_tree(tree.get(), walk), 0);
  EXPECT_EQ(entries, static_cast<size_t>(kDepth) + 1);
  EXPECT_TRUE(leaf_path_whole);
  // A path kept per level would come to tens of megabytes here.
  EXPECT_LT(peak - std::min(peak, before), static_cast<size_t>(kDepth) * 1024) << "bytes held at the bottom";

  tree.reset();
  EXPECT_EQ(remove_tree_at(root.get(), "tree"), 0);
  EXPECT_FALSE(fs::exists(tmp / "tree"));
}

TEST(FileUtil, RemoveHeldFolderEmptiesWhatItHoldsAndRemovesOnlyThatName) {
  TempFolder tmp;
  fs::create_directories(tmp / "held" / "sub");
  put(tmp / "held" / "sub" / "f", "x");
  UniqueFd parent = open_folder(tmp.path());
  UniqueFd held = open_folder(tmp / "held");

  // The name now names another folder: the held one is emptied, the other
  // is neither emptied nor removed.
  fs::rename(tmp / "held", tmp / "moved");
  fs::create_directories(tmp / "held");
  put(tmp / "held" / "theirs", "keep");
  EXPECT_EQ(remove_held_folder(parent.get(), "held", held.get()), ESTALE);
  EXPECT_EQ(read(tmp / "held" / "theirs"), "keep");
  EXPECT_TRUE(fs::is_empty(tmp / "moved"));

  EXPECT_EQ(remove_held_folder(parent.get(), "moved", held.get()), 0);
  EXPECT_FALSE(fs::exists(tmp / "moved"));
}

// A folder with a file at a/b/f and links in the way of every other path of
// open_beneath_failures().
void make_beneath_fixture(const TempFolder& tmp) {
  fs::create_directories(tmp / "a" / "b");
  put(tmp / "a" / "b" / "f", "inside");
  put(tmp / "outside", "outside");
  fs::create_directory_symlink(tmp / "a", tmp / "to-a");
  fs::create_directory_symlink("b", tmp / "a" / "to-b");
  fs::create_symlink("f", tmp / "a" / "b" / "to-f");
  fs::create_symlink(tmp / "outside", tmp / "a" / "to-outside");
}

// What `open_it` got wrong over the fixture's paths; empty when nothing.
std::string open_beneath_failures(int (*open_it)(int, std::string_view, int), int root) {
  constexpr int kInTheWay = -1;  // ELOOP or ENOTDIR: a link or a file stands in the way
  struct Case {
    const char* path;
    int error;  // 0: opens
  } cases[] = {
      {"a/b/f", 0},
      {"./a//b/f", 0},
      {"to-a/b/f", kInTheWay},
      {"a/to-b/f", kInTheWay},
      {"a/b/to-f", kInTheWay},
      {"a/to-outside", kInTheWay},
      {"a/b/f/x", kInTheWay},
      {"a/../a/b/f", EXDEV},
      {"/etc/hostname", EXDEV},
  };
  std::string failures;
  for (const auto& c : cases) {
    UniqueFd fd(open_it(root, c.path, O_RDONLY));
    const int e = errno;
    std::string text;
    bool right;
    if (c.error == 0) {
      right = fd && read_small_file(fd.get(), 100, text) == 0 && text == "inside";
    } else {
      right = !fd && (c.error == kInTheWay ? e == ELOOP || e == ENOTDIR : e == c.error);
    }
    if (!right) failures += std::string(c.path) + (fd ? " opened; " : " errno " + std::to_string(e) + "; ");
  }
  return failures;
}

TEST(FileUtil, OpenBeneathFollowsNoLinkAndNeverLeavesTheFolder) {
  TempFolder tmp;
  make_beneath_fixture(tmp);
  UniqueFd root = open_folder(tmp.path());
  EXPECT_EQ(open_beneath_failures(&open_beneath, root.get()), "");
  EXPECT_EQ(open_beneath_failures(&open_beneath_by_walk, root.get()), "");
}

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Makes every later openat2 of this process fail with `error`, as a sandbox
// that filters it does. False when the filter could not be installed.
bool refuse_openat2(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where the kernel or a sandbox refuses openat2, open_beneath still opens
// what lies beneath and still refuses every link and "..".
TEST(FileUtil, OpenBeneathKeepsItsRulesWhereOpenat2IsRefused) {
  TempFolder tmp;
  make_beneath_fixture(tmp);
  for (const int refusal : {ENOSYS, EPERM}) {
    SCOPED_TRACE(refusal);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      std::string report;
      if (!refuse_openat2(refusal)) {
        report = "no seccomp filter";
      } else {
        open_how how{};
        how.flags = O_RDONLY;
        if (::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) >= 0 || errno != refusal) {
          report = "openat2 not refused";
        } else {
          UniqueFd root = open_folder(tmp.path());
          report = open_beneath_failures(&open_beneath, root.get());
        }
      }
      (void)write_all(out[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string report;
    (void)read_all(out[0], report);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(report, "");
  }
}

TEST(FileUtil, FinalPathIsWhereTheHeldFolderIsNowAndNothingOnceItIsGone) {
  TempFolder tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "via");
  UniqueFd held = open_folder(tmp / "via");
  std::string path;
  EXPECT_EQ(final_path_of(held.get(), path), 0);
  EXPECT_EQ(path, (tmp / "real").string());
  fs::rename(tmp / "real", tmp / "moved");
  EXPECT_EQ(final_path_of(held.get(), path), 0);
  EXPECT_EQ(path, (tmp / "moved").string());
  fs::remove(tmp / "moved");
  fs::create_directories(tmp / "moved");  // the old name, another folder
  EXPECT_EQ(final_path_of(held.get(), path), ENOENT);
}

TEST(FileUtil, ReadSmallFileReadsRegularFilesUpToTheirBound) {
  TempFolder tmp;
  put(tmp / "f", "12345");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* what;
    UniqueFd fd;
    size_t max;
    int error;
    std::string text;
  } cases[] = {
      {"whole file", UniqueFd(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC)), 5, 0, "12345"},
      {"above the bound", UniqueFd(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC)), 4, EFBIG, ""},
      {"folder", open_folder(tmp.path()), 100, EISDIR, ""},
      {"fifo", UniqueFd(::open((tmp / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), 100, EINVAL, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.fd);
    std::string text;
    EXPECT_EQ(read_small_file(c.fd.get(), c.max, text), c.error);
    if (c.error == 0) {
      EXPECT_EQ(text, c.text);
    }
  }
  // A /proc file says its size is 0 and is read to its end all the same.
  UniqueFd stat_file(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  std::string text;
  ASSERT_EQ(read_small_file(stat_file.get(), 8192, text), 0);
  EXPECT_NE(text.find(')'), std::string::npos);
}

TEST(FileUtil, ListFolderLeavesTheDescriptorWhereItWas) {
  TempFolder tmp;
  put(tmp / "b", "");
  fs::create_directory(tmp / "a");
  UniqueFd root = open_folder(tmp.path());
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> names;
    ASSERT_EQ(list_folder(root.get(), names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  }
}

// The folder's entries other than `keep`: what a write left behind.
std::vector<std::string> others(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  return out;
}

TEST(FileUtil, ReplaceDurablyReplacesTheEntryItselfAndLeavesNoTemporaryFile) {
  TempFolder tmp;
  UniqueFd dir = open_folder(tmp.path());
  EXPECT_TRUE(replace_file_durably(dir.get(), "setting", "first").ok());
  EXPECT_EQ(read(tmp / "setting"), "first");
  EXPECT_TRUE(replace_file_durably(dir.get(), "setting", "de").ok());
  EXPECT_EQ(read(tmp / "setting"), "de");
  EXPECT_EQ(fs::status(tmp / "setting").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A link under the name is replaced as itself; what it points to stays.
  put(tmp / "elsewhere", "theirs");
  fs::create_symlink(tmp / "elsewhere", tmp / "linked");
  EXPECT_TRUE(replace_file_durably(dir.get(), "linked", "ours").ok());
  EXPECT_FALSE(fs::is_symlink(tmp / "linked"));
  EXPECT_EQ(read(tmp / "linked"), "ours");
  EXPECT_EQ(read(tmp / "elsewhere"), "theirs");
  fs::remove(tmp / "linked");
  fs::remove(tmp / "elsewhere");
  EXPECT_EQ(others(tmp.path(), "setting"), std::vector<std::string>{});
}

TEST(FileUtil, ReplaceDurablyThatFailsLeavesTheOldContentAndNoTemporaryFile) {
  TempFolder tmp;
  put(tmp / "setting", "old");
  {
    // A folder under the name cannot be replaced by a file.
    fs::create_directory(tmp / "taken");
    UniqueFd dir = open_folder(tmp.path());
    const WriteResult r = replace_file_durably(dir.get(), "taken", "new");
    EXPECT_EQ(r.failed, WriteResult::Step::kRename);
    EXPECT_EQ(r.error, EISDIR);
    EXPECT_TRUE(fs::is_directory(tmp / "taken"));
    fs::remove(tmp / "taken");
  }
  // A write the file-size limit stops part way.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    UniqueFd dir = open_folder(tmp.path());
    const WriteResult r = replace_file_durably(dir.get(), "setting", "longer than four bytes");
    ::_exit(r.failed == WriteResult::Step::kWriteTemp && r.error == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read(tmp / "setting"), "old");
  EXPECT_EQ(others(tmp.path(), "setting"), std::vector<std::string>{});
}

// What the durable write's calls did, in order: "flush file <bytes it held>",
// "rename", "flush folder". `fail_flush` names the flush that fails with EIO.
struct DurableWriteLog {
  std::vector<std::string> events;
  std::string fail_flush;
};
DurableWriteLog* durable_log = nullptr;

int recording_fsync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  const bool folder = S_ISDIR(st.st_mode);
  durable_log->events.push_back(folder ? "flush folder" : "flush file " + std::to_string(st.st_size));
  if (durable_log->fail_flush == (folder ? "folder" : "file")) {
    errno = EIO;
    return -1;
  }
  return system_durable_write_calls().fsync(fd);
}

int recording_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  durable_log->events.push_back("rename");
  return system_durable_write_calls().renameat(from_dir, from, to_dir, to);
}

// The new content is flushed before it takes the name, and the folder after
// it has: without the first a power loss can leave the name on an empty file,
// without the second on the old content. A failed flush says which.
TEST(FileUtil, ReplaceDurablyFlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
  const DurableWriteCalls recording{&recording_fsync, &recording_renameat};
  using Step = WriteResult::Step;
  const struct {
    const char* what;
    FolderFlush flush;
    std::string fail_flush;
    Step failed;
    std::vector<std::string> events;
    std::string content_after;
  } cases[] = {
      {"both flushes", FolderFlush::kYes, "", Step::kNone, {"flush file 3", "rename", "flush folder"}, "new"},
      {"no folder flush asked", FolderFlush::kNo, "", Step::kNone, {"flush file 3", "rename"}, "new"},
      {"the file's flush fails", FolderFlush::kYes, "file", Step::kSyncTemp, {"flush file 3"}, "old"},
      {"the folder's flush fails", FolderFlush::kYes, "folder", Step::kSyncFolder,
       {"flush file 3", "rename", "flush folder"}, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    put(tmp / "setting", "old");
    UniqueFd dir = open_folder(tmp.path());
    DurableWriteLog log{{}, c.fail_flush};
    durable_log = &log;
    const WriteResult r = replace_file_durably(dir.get(), "setting", "new", c.flush, recording);
    durable_log = nullptr;
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(r.error, c.failed == Step::kNone ? 0 : EIO);
    EXPECT_EQ(log.events, c.events);
    EXPECT_EQ(read(tmp / "setting"), c.content_after);
    EXPECT_EQ(others(tmp.path(), "setting"), std::vector<std::string>{});
  }
}

TEST(FileUtil, WriteAllWritesEverythingAndReportsTheError) {
  TempFolder tmp;
  const std::string big(1 << 20, 'z');
  {
    UniqueFd fd(::open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(write_all(fd.get(), big.data(), big.size()), 0);
  }
  EXPECT_EQ(fs::file_size(tmp / "out"), big.size());
  UniqueFd ro(::open((tmp / "out").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(write_all(ro.get(), "x", 1), EBADF);
}

int refuse_noreplace(int, const char*, int, const char*) {
  errno = EINVAL;
  return -1;
}

struct PublishCase {
  const char* what;
  PublishCalls calls;
};

TEST(FileUtil, PublishNeverReplacesWithOrWithoutRenameNoReplace) {
  const PublishCase cases[] = {
      {"renameat2", system_publish_calls()},
      {"link fallback", PublishCalls{&refuse_noreplace, system_publish_calls().link, system_publish_calls().unlink}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    UniqueFd dir = open_folder(tmp.path());
    put(tmp / ".tmp1", "new");
    const PublishResult done = publish_without_replacing(dir.get(), ".tmp1", dir.get(), "out.txt", c.calls);
    ASSERT_EQ(done.error, 0);
    EXPECT_EQ(done.from_kept, 0);
    EXPECT_EQ(read(tmp / "out.txt"), "new");
    EXPECT_FALSE(fs::exists(tmp / ".tmp1"));

    put(tmp / ".tmp2", "second");
    EXPECT_EQ(publish_without_replacing(dir.get(), ".tmp2", dir.get(), "out.txt", c.calls).error, EEXIST);
    EXPECT_EQ(read(tmp / "out.txt"), "new");
    EXPECT_EQ(read(tmp / ".tmp2"), "second");

    // A dangling link under the target name is an existing name too.
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    EXPECT_EQ(publish_without_replacing(dir.get(), ".tmp2", dir.get(), "dangling", c.calls).error, EEXIST);
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  }
}

int refuse_unlink(int, const char*) {
  errno = EIO;
  return -1;
}

TEST(FileUtil, PublishReportsAnOldNameTheFileSystemWouldNotRemove) {
  TempFolder tmp;
  UniqueFd dir = open_folder(tmp.path());
  put(tmp / ".tmp", "new");
  const PublishResult r = publish_without_replacing(dir.get(), ".tmp", dir.get(), "out.txt",
                                                    PublishCalls{&refuse_noreplace, system_publish_calls().link,
                                                                 &refuse_unlink});
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.from_kept, EIO);
  EXPECT_EQ(read(tmp / "out.txt"), "new");
  EXPECT_EQ(read(tmp / ".tmp"), "new");
}

}  // namespace
}  // namespace brindle
