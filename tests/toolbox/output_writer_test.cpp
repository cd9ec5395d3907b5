// The no-overwrite writer and the save steps on real folders.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/file_util.h"
#include "support/temp_folder.h"
#include "toolbox/output_writer.h"
#include "toolbox/save_commands.h"

namespace brindle {
namespace {

namespace fs = std::filesystem;
using brindle::testing::TempFolder;

// Saves documents through write_output_file and the two save commands, then compares the result
// with a sorted listing of the folder, where a forgotten temporary name shows up at once. A
// document is written under a temporary name and then moved to its own without replacing anything.
// Tests step in through OutputWriterHooks: before_persist runs between those two steps, and
// publish swaps the system calls of the move. Other failures come from the kernel itself, through
// a file size limit in a child process or an append-only folder.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OutputWriter, WritesANewFileAndLeavesNoTemporary) {
  TempFolder d;
  auto r = write_output_file(d.str(), "a.pdf", "content");
  ASSERT_TRUE(r) << r.error();
  // The returned path is the folder text as given plus the name, not a resolved form.
  EXPECT_EQ(*r, d.str() + "/a.pdf");
  EXPECT_EQ(d.read("a.pdf"), "content");
  auto empty = write_output_file(d.str() + "/", "empty.bin", "");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, d.str() + "/empty.bin");  // no doubled separator
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"a.pdf", "empty.bin"}));
}

TEST(OutputWriter, NeverReplacesAnyExistingEntry) {
  TempFolder d;
  d.write("taken.txt", "old");
  fs::create_directory(d / "folder");
  // The link's target does not exist, so a test that follows links would call this name free.
  // Opening it for creation would make a file at "nowhere", which is checked below.
  fs::create_symlink(d / "nowhere", d / "dangling");
  for (const char* name : {"taken.txt", "folder", "dangling"}) {
    auto r = write_output_file(d.str(), name, "new");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "file already exists");
  }
  EXPECT_EQ(d.read("taken.txt"), "old");
  EXPECT_FALSE(fs::exists(d / "nowhere"));
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"dangling", "folder", "taken.txt"}));
}

TEST(OutputWriter, TargetAppearingBeforeTheMoveIsKept) {
  TempFolder d;
  OutputWriterHooks hooks;
  // The name is still free at the first check and taken by the time of the move. That is why the
  // error is "persist failed" and not "file already exists".
  hooks.before_persist = [&] { d.write("race.txt", "theirs"); };
  auto r = write_output_file(d.str(), "race.txt", "ours", hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "persist failed");
  EXPECT_EQ(d.read("race.txt"), "theirs");
  // The losing save also has to remove its own temporary file.
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"race.txt"}));
}

// A file system without RENAME_NOREPLACE (NFS, 9p, sshfs) answers EINVAL.
int rename_unsupported(int, const char*, int, const char*) {
  // This errno sends the writer to its fallback, a hard link followed by removal of the temporary
  // name.
  errno = EINVAL;
  return -1;
}

TEST(OutputWriter, SavesWhereTheFileSystemCannotRenameWithoutReplacing) {
  const PublishCalls no_noreplace{&rename_unsupported, system_publish_calls().link, system_publish_calls().unlink};
  TempFolder d;
  OutputWriterHooks hooks;
  // The hook holds a pointer, so the table must live until the last write that uses it.
  hooks.publish = &no_noreplace;
  auto r = write_output_file(d.str(), "a.pdf", "content", hooks);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, d.str() + "/a.pdf");
  EXPECT_EQ(d.read("a.pdf"), "content");
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"a.pdf"}));

  // The fallback never replaces either: a target that appears before the
  // move keeps its content, and the temporary file goes.
  hooks.before_persist = [&] { d.write("race.txt", "theirs"); };
  auto raced = write_output_file(d.str(), "race.txt", "ours", hooks);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error(), "persist failed");
  EXPECT_EQ(d.read("race.txt"), "theirs");
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"a.pdf", "race.txt"}));
}

// A file system that refuses to remove a name: the next `refusals` removals,
// or every removal of a temporary name, fail with EIO.
int refusals = 0;
// Fails while the counter is above zero, then passes calls to the real unlinkat. With the counter
// at 1, a second attempt to remove the same name succeeds.
int unlink_refused_at_first(int dir, const char* name) {
  if (refusals > 0) {
    --refusals;
    errno = EIO;
    return -1;
  }
  return ::unlinkat(dir, name, 0);
}
int unlink_refused_for_temporaries(int dir, const char* name) {
  // Temporary names begin with ".tmp"; any other name is removed as usual.
  if (std::string_view(name).starts_with(".tmp")) {
    errno = EIO;
    return -1;
  }
  return ::unlinkat(dir, name, 0);
}

TEST(OutputWriter, ATemporaryNameLeftByTheFallbackIsRemovedOrStaysBesideTheSavedDocument) {
  struct Case {
    const char* what;
    int (*unlink)(int, const char*);
    // Tells whether the folder ends with one name or two; the save succeeds in both cases.
    bool temporary_stays;
  } cases[] = {
      {"removal refused once", &unlink_refused_at_first, false},
      {"removal refused for good", &unlink_refused_for_temporaries, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each case, since the first one uses it up. The second case's function does not
    // read it.
    refusals = 1;
    const PublishCalls calls{&rename_unsupported, system_publish_calls().link, c.unlink};
    TempFolder d;
    OutputWriterHooks hooks;
    hooks.publish = &calls;
    auto r = write_output_file(d.str(), "a.pdf", "content", hooks);
    // The document is complete under its name either way: that is a save.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(d.read("a.pdf"), "content");
    const auto names = names_in(d.path());
    if (!c.temporary_stays) {
      EXPECT_EQ(names, (std::vector<std::string>{"a.pdf"}));
    } else {
      // In the sorted listing the temporary name comes first, as '.' is below 'a' in byte order.
      ASSERT_EQ(names.size(), 2u);
      EXPECT_TRUE(names[0].starts_with(".tmp")) << names[0];
      // After the link both names lead to the same file. The leftover must therefore not be
      // emptied as a clean-up: that would empty the saved document too.
      EXPECT_TRUE(fs::equivalent(d / names[0], d / "a.pdf"));
    }
  }
}

// Makes a folder append-only (names can be made in it, never removed or
// renamed away) for as long as it lives.
class AppendOnly {
 public:
  // Does not throw: a failure at any step leaves set() false and a reason in why(), so that the
  // test can skip. Setting the flag takes a privilege that an ordinary user lacks, so a skip is a
  // normal outcome.
  explicit AppendOnly(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    // The flags are read, changed and written back as a whole, so the folder's other flags stay.
    flags |= FS_APPEND_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    // errno has to be read right after the failed ioctl, before another call can change it.
    if (!set_) why_ = std::strerror(errno);
  }
  // Clears the flag just if this object set it, and closes the folder last, as the ioctl needs the
  // descriptor. While the flag stays, nothing in the folder can be removed.
  ~AppendOnly() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_APPEND_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool set() const { return set_; }
  const std::string& why() const { return why_; }

 private:
  // Negative when the folder could not be opened; then no flag is touched and nothing is closed.
  int fd_;
  bool set_ = false;
  // Stays as it is when opening the folder or reading its flags fails; a failed change of the
  // flags replaces it with the system's text.
  std::string why_ = "no flags on this file system";
};

// In a real append-only folder: the renaming move is refused outright (the
// save fails and leaves an emptied temporary file), while the link fallback
// completes the document and only its temporary name stays.
TEST(OutputWriter, AFolderThatRefusesRemovalsGetsTheTruthAboutWhatStays) {
  const PublishCalls link_fallback{&rename_unsupported, system_publish_calls().link, system_publish_calls().unlink};
  struct Case {
    const char* what;
    // Null leaves the writer with the system's own calls, so the first case meets the real rename.
    const PublishCalls* publish;
    bool saved;
  } cases[] = {{"no-replace rename", nullptr, false}, {"link fallback", &link_fallback, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder d;
    fs::create_directory(d / "out");
    // Declared after the TempFolder and so destroyed before it: the flag is gone by the time the
    // folder itself is cleaned up.
    AppendOnly append_only(d / "out");
    if (!append_only.set()) GTEST_SKIP() << "the file system refuses the append-only flag: " << append_only.why();
    OutputWriterHooks hooks;
    hooks.publish = c.publish;
    auto r = write_output_file((d / "out").string(), "a.pdf", "content", hooks);
    const auto names = names_in(d / "out");
    // The failed rename leaves the temporary name alone; the link adds the document beside it.
    ASSERT_EQ(names.size(), c.saved ? 2u : 1u);
    EXPECT_TRUE(names[0].starts_with(".tmp")) << names[0];
    if (c.saved) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(d.read("out/a.pdf"), "content");
      EXPECT_TRUE(fs::equivalent(d / "out" / names[0], d / "out" / "a.pdf"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "persist failed");
      // The flag protects names in the folder, not the bytes of a file, so the content can be
      // dropped even where the name cannot. This is done when no document shares the file.
      EXPECT_EQ(fs::file_size(d / "out" / names[0]), 0u);
    }
  }
}

TEST(OutputWriter, RefusedFolders) {
  TempFolder d;
  // Two layouts: "link" leads to a sibling folder, and "deep" to a folder one level further down,
  // so that the parent of its target differs from the parent of the link.
  fs::create_directories(d / "real" / "sub");
  fs::create_symlink(d / "real", d / "link");
  fs::create_directories(d / "elsewhere" / "inner");
  fs::create_symlink(d / "elsewhere" / "inner", d / "deep");
  d.write("file.txt");
  struct Case {
    std::string dir;
    const char* error;
  };
  const std::string link = (d / "link").string();
  // The last step of the path decides. A trailing slash or dot makes the kernel follow the link,
  // so a plain lstat of the text would see a real folder. A file in the folder's place gets the
  // same error as a link, while a missing folder or empty text is unavailable.
  for (const Case& c : std::vector<Case>{{link, "target is not a regular directory"},
                                         {link + "/", "target is not a regular directory"},
                                         {link + "//", "target is not a regular directory"},
                                         // The link itself, spelled so that the kernel follows it.
                                         {link + "/.", "target is not a regular directory"},
                                         {link + "/./", "target is not a regular directory"},
                                         {link + "/./.", "target is not a regular directory"},
                                         {link + "/sub/..", "target is not a regular directory"},
                                         {(d / "real").string() + "/../link/.", "target is not a regular directory"},
                                         // The kernel's ".." is the target's parent, not this folder.
                                         {(d / "deep").string() + "/..", "target is not a regular directory"},
                                         {(d / "file.txt").string(), "target is not a regular directory"},
                                         {(d / "missing").string(), "target directory unavailable"},
                                         {"", "target directory unavailable"}}) {
    SCOPED_TRACE(c.dir);
    auto r = write_output_file(c.dir, "x.txt", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The folders behind the links are listed too, as a wrongly accepted path would have put x.txt
  // there.
  EXPECT_EQ(names_in(d / "real"), (std::vector<std::string>{"sub"}));
  EXPECT_TRUE(fs::is_empty(d / "real" / "sub"));
  EXPECT_EQ(names_in(d / "elsewhere"), (std::vector<std::string>{"inner"}));
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"deep", "elsewhere", "file.txt", "link", "real"}));
}

// Dot names that reach a real folder, link or not on the way, write there and
// keep the text as given.
TEST(OutputWriter, DotNamesThatNameARealFolder) {
  TempFolder d;
  fs::create_directories(d / "real" / "sub");
  fs::create_symlink(d / "real", d / "link");
  const std::string real = (d / "real").string();
  // A link in the middle is allowed when the path goes on to a real folder by name, as in
  // link/sub. For link/../real the kernel enters real, goes up to the temporary folder and enters
  // real again.
  for (const std::string& dir : {real + "/.", real + "/./", real + "/sub/..", real + "/./sub/../.",
                                 (d / "link").string() + "/sub", (d / "link").string() + "/../real"}) {
    SCOPED_TRACE(dir);
    // Several of these spellings lead to the same folder, where a repeated name would be refused
    // as existing. Hashing the spelling gives each its own file.
    const std::string name = std::to_string(std::hash<std::string>{}(dir)) + ".txt";
    auto r = write_output_file(dir, name, "x");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, dir + (dir.back() == '/' ? "" : "/") + name);
    EXPECT_TRUE(fs::exists(*r));
  }
}

TEST(OutputWriter, FullDiskLeavesNothingBehind) {
  TempFolder d;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit lets 1000 of the 5000 bytes through. It is set in a child because a hard limit
    // cannot be raised again without privilege, and it would hit later tests.
    rlimit lim{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = write_output_file(d.str(), "big.bin", std::string(5000, 'x'));
    ::_exit(!r && r.error() == "write failed" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Also fails when the child was killed by a signal, in which case the exit code below would mean
  // nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The partly written temporary file is removed as well, so a full disk gets its space back.
  EXPECT_TRUE(fs::is_empty(d.path()));
}

TEST(SaveOutputs, EveryFileAttemptedInOrder) {
  TempFolder d;
  d.write("b.txt", "existing");
  // The refusal of b.txt in the middle does not stop c.txt, and the saved and failed lists both
  // keep the order of the input.
  auto r = save_outputs_blocking({{"a.txt", "1"}, {"b.txt", "2"}, {"c.txt", "3"}}, d.str());
  EXPECT_EQ(save_result_to_json(r).dump(),
            R"({"cancelled":false,"saved":[")" + d.str() + R"(/a.txt",")" + d.str() +
                R"(/c.txt"],"failed":[{"name":"b.txt","error":"file already exists"}],"directory":")" + d.str() +
                R"("})");
  EXPECT_EQ(d.read("b.txt"), "existing");

  // The link points back at the folder that holds it. Though the target is a usable folder, being
  // reached by a link is enough for refusal.
  fs::create_symlink(d.path(), d / "link");
  auto linked = save_outputs_blocking({{"x.txt", "1"}, {"y.txt", "2"}}, (d / "link").string());
  EXPECT_TRUE(linked.saved.empty());
  // A refused folder is reported once per file, so the caller can account for each document by
  // name.
  ASSERT_EQ(linked.failed.size(), 2u);
  EXPECT_EQ(linked.failed[1].error, "target is not a regular directory");
}

TEST(SaveOutput, ChosenPathIsCanonicalisedAndItsNameChecked) {
  TempFolder d;
  fs::create_directory(d / "real");
  fs::create_symlink(d / "real", d / "via");
  // Unlike the folder given to save_outputs_blocking, a chosen path may lead through a link: its
  // parent is resolved first, so "via" becomes "real" both on disk and in the reported paths.
  auto r = save_output_blocking((d / "via" / "report.pdf").string(), "pdf");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->directory, (d / "real").string());
  EXPECT_EQ(r->saved, (std::vector<std::string>{(d / "real" / "report.pdf").string()}));
  EXPECT_EQ(d.read("real/report.pdf"), "pdf");

  auto again = save_output_blocking((d / "real" / "report.pdf").string(), "new");
  // A taken name is still a result, with the file in its failed list. An error is kept for paths
  // or names that cannot be used at all.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->saved.empty());
  ASSERT_EQ(again->failed.size(), 1u);
  EXPECT_EQ(again->failed[0].error, "file already exists");
  EXPECT_EQ(d.read("real/report.pdf"), "pdf");

  struct Case {
    std::string path;
    const char* error;
  };
  // A target needs a parent folder that exists and a last part that is a real name, which "/", a
  // trailing slash, "." and ".." do not give. The name then has to pass the Windows rules even on
  // Linux: no dot at the end, and "con" stays reserved with an extension.
  for (const Case& c : std::vector<Case>{{"report.pdf", "invalid save target"},
                                         {"/", "invalid save target"},
                                         {(d / "real").string() + "/", "invalid save target"},
                                         {(d / "real").string() + "/.", "invalid save target"},
                                         {(d / "real").string() + "/..", "invalid save target"},
                                         {"/..", "invalid save target"},
                                         {(d / "missing" / "a.pdf").string(), "invalid save target"},
                                         {(d / "real" / "report.pdf.").string(), "invalid name: trailing dot/space"},
                                         {(d / "real" / "con.pdf").string(), "invalid name: windows reserved name"}}) {
    SCOPED_TRACE(c.path);
    auto f = save_output_blocking(c.path, "x");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), c.error);
  }
  // None of the refused targets left a file, not even under a shortened name such as "report.pdf"
  // without its last dot.
  EXPECT_EQ(names_in(d / "real"), (std::vector<std::string>{"report.pdf"}));
}

}  // namespace
}  // namespace brindle
