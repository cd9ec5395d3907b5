// The file store on real folders: atomic replacement, the preferences file,
// the session folder listing and order, and the recovery lease.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_folder.h"
#include "telemetry/file_store.h"
#include "platform/process_identity.h"

namespace brindle::telemetry {
namespace {

namespace fs = std::filesystem;
using brindle::testing::TempFolder;

// Runs the store against real temporary folders and checks the returned error text, the bytes on
// disk and, through a count of directory entries, that no temporary name stays behind. Failures
// that a healthy disk would not give come from a forked child with a lowered file size limit and
// from PublishCalls tables whose rename or unlink function refuses. The lease tests fork real
// processes, since a lease is judged by whether the process it names still runs. Assertions stay
// in the parent; a child reports through its exit status or a pipe.
size_t entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Runs `body` in a child process and returns its exit status.
template <class F>
int in_child(F body) {
  // The child works on the same folders but on a copy of the memory, so a resource limit set in
  // `body` never reaches the test process. A `body` that returns counts as success, and _exit
  // skips destructors, so the child does not destroy its copy of the caller's TempFolder.
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw wait status: callers need WIFEXITED before WEXITSTATUS, as a child killed by a
  // signal has no exit code.
  return status;
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
  TempFolder dir;
  // The old content is far longer than the new, so writing over it in place without truncation
  // would leave a tail that the read below shows.
  dir.write("queue.json", std::string(5000, 'x'));
  ASSERT_TRUE(write_file_atomic(dir / "queue.json", "[]").ok());
  EXPECT_EQ(dir.read("queue.json"), "[]");
  EXPECT_EQ(entries(dir.path()), 1u);

  // A bare file name has an empty parent path, so it is refused rather than taken as relative to
  // the working directory.
  auto no_parent = write_file_atomic("queue.json", "[]");
  EXPECT_EQ(no_parent.error(), "telemetry: path has no parent");
  auto no_folder = write_file_atomic(dir / "missing" / "queue.json", "[]");
  EXPECT_EQ(no_folder.error(), "telemetry: create tmp file failed: No such file or directory (os error 2)");
}

TEST(AtomicWrite, FailedWriteRemovesTheTemporaryAndKeepsTheTarget) {
  TempFolder dir;
  dir.write("queue.json", "old");
  // A file size limit makes the write fail part-way, as a full disk would.
  const int status = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The first 1024 bytes fit and the rest of the 4096 is refused. SIGXFSZ must be ignored before
    // this, or the signal would kill the child instead of letting write return an error.
    rlimit lim{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // Three failures in a row would leave three temporaries if the clean-up were missing.
    for (int i = 0; i < 3; ++i) {
      auto st = write_file_atomic(dir / "queue.json", std::string(4096, 'y'));
      // Just a failure of the write step counts: an error from creating or renaming the temporary
      // ends the child with 1.
      if (st.ok() || st.error().rfind("telemetry: write tmp file failed: ", 0) != 0) ::_exit(1);
    }
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(dir.read("queue.json"), "old");
  EXPECT_EQ(entries(dir.path()), 1u) << "no temporary may pile up";
}

TEST(Prefs, MissingEmptyMalformedFolderAndHuge) {
  TempFolder base;
  // A file that was never written is a success without a value, so a caller can tell "no choice
  // yet" from a damaged file.
  auto missing = read_prefs(base.path());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  // An empty file is damaged, not missing, and the number 1 is not accepted for a boolean.
  for (const char* bad : {"", "nope", "{}", R"({"enabled":1})"}) {
    base.write("prefs.json", bad);
    auto r = read_prefs(base.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("telemetry: parse prefs: ", 0), 0u) << r.error();
  }
  fs::remove(base / "prefs.json");
  // A folder under the file's name fails at reading, before any parsing, hence the other error
  // prefix.
  fs::create_directory(base / "prefs.json");
  EXPECT_EQ(read_prefs(base.path()).error().rfind("telemetry: read prefs failed: ", 0), 0u);
  fs::remove(base / "prefs.json");
  // The padding alone reaches the limit and the JSON around it goes over. The text is well formed,
  // so the refusal comes from its size.
  base.write("prefs.json", R"({"enabled":true,"pad":")" + std::string(kSmallFileMaxBytes, 'a') + "\"}");
  EXPECT_EQ(read_prefs(base.path()).error().rfind("telemetry: read prefs failed: ", 0), 0u);
}

TEST(Prefs, CreationNeverReplacesAnExistingFile) {
  TempFolder base;
  ASSERT_TRUE(create_prefs_if_absent(base.path(), true).ok());
  EXPECT_EQ(base.read("prefs.json"), R"({"enabled":true,"discard_before_ms":0})");
  // Another process's fresh choice wins over a late creation.
  ASSERT_TRUE(write_prefs(base.path(), false, 77).ok());
  // Finding a file already there is a success too, so ok() does not tell whose values are stored.
  ASSERT_TRUE(create_prefs_if_absent(base.path(), true).ok());
  EXPECT_EQ(base.read("prefs.json"), R"({"enabled":false,"discard_before_ms":77})");
  EXPECT_EQ(entries(base.path()), 1u);
}

int refuse_noreplace(int, const char*, int, const char*) {
  errno = EINVAL;  // what a file system without RENAME_NOREPLACE answers
  return -1;
}

TEST(Prefs, CreationWithoutRenameNoReplaceStillNeverReplaces) {
  // With the rename refused, creation has to go through link and unlink. A hard link fails when
  // the name exists, which keeps the no-replace rule without the rename flag.
  const PublishCalls no_noreplace{&refuse_noreplace, system_publish_calls().link, system_publish_calls().unlink};
  TempFolder base;
  ASSERT_TRUE(create_prefs_if_absent(base.path(), false, no_noreplace).ok());
  EXPECT_EQ(base.read("prefs.json"), R"({"enabled":false,"discard_before_ms":0})");
  EXPECT_EQ(entries(base.path()), 1u) << "the temporary name is gone after the link";

  // This is not valid JSON: creation leaves whatever holds the name alone, without judging its
  // content.
  base.write("prefs.json", "another process's");
  ASSERT_TRUE(create_prefs_if_absent(base.path(), true, no_noreplace).ok());
  EXPECT_EQ(base.read("prefs.json"), "another process's");
  EXPECT_EQ(entries(base.path()), 1u);

  // Not even a link, dangling or not, is replaced.
  TempFolder outside;
  fs::remove(base / "prefs.json");
  // A check that follows links would report this name as absent. The empty outside folder below
  // shows that nothing was written through it.
  fs::create_symlink(outside / "absent", base / "prefs.json");
  ASSERT_TRUE(create_prefs_if_absent(base.path(), true, no_noreplace).ok());
  EXPECT_TRUE(fs::is_symlink(base / "prefs.json"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(entries(base.path()), 1u);
}

// The file system refuses the first removal of a name, as NFS can.
bool unlink_refused = false;
// The flag is global because a plain function pointer carries no state. After one EIO the calls
// reach the real unlinkat, so a second attempt at the same name succeeds.
int refuse_first_unlink(int dir, const char* name) {
  if (!unlink_refused) {
    unlink_refused = true;
    errno = EIO;
    return -1;
  }
  return ::unlinkat(dir, name, 0);
}

TEST(Prefs, CreationRemovesATemporaryNameTheFallbackKept) {
  const PublishCalls calls{&refuse_noreplace, system_publish_calls().link, &refuse_first_unlink};
  TempFolder base;
  ASSERT_TRUE(create_prefs_if_absent(base.path(), true, calls).ok());
  // Without this check the test could pass by never reaching the refused removal.
  EXPECT_TRUE(unlink_refused);
  EXPECT_EQ(base.read("prefs.json"), R"({"enabled":true,"discard_before_ms":0})");
  EXPECT_EQ(entries(base.path()), 1u) << "no temporary name beside the prefs";
}

TEST(SessionDirs, OnlyRealFoldersInLastTsOrder) {
  TempFolder base;
  const fs::path states = base / "states";
  TempFolder outside;
  fs::create_directories(states);
  for (const char* name : {"a", "b", "c", "d"}) fs::create_directory(states / name);
  std::ofstream(states / "file") << "x";
  fs::create_directory_symlink(outside.path(), states / "link");
  auto snap = [](uint64_t last_ts) {
    SessionSnapshot s;
    s.last_ts = last_ts;
    return session_snapshot_to_json(s);
  };
  std::ofstream(states / "a" / "snapshot.json") << snap(30);
  std::ofstream(states / "c" / "snapshot.json") << snap(10);
  std::ofstream(states / "d" / "snapshot.json") << "damaged";
  auto dirs = list_session_dirs(base.path());
  std::vector<std::string> listed;
  for (const auto& d : dirs) listed.push_back(d.filename().string());
  // The listing is compared as a set; ordering is the job of sort_session_dirs.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b", "c", "d"}));

  // Folders "d" (damaged) and "b" (no snapshot) sort before any timestamp and keep their given
  // order, d then b. Then come c with 10 and a with 30.
  std::vector<std::string> order = {"a", "d", "c", "b"};
  sort_session_dirs(TelemetryDir(states), order);
  EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "c", "a"}));
  EXPECT_TRUE(list_session_dirs(outside.path()).empty());
}

TEST(Lease, DigitRunsNameTheHolder) {
  struct Case {
    const char* text;
    std::optional<std::pair<uint32_t, uint64_t>> holder;
  };
  // The first run of digits that is a usable pid is taken and the next run is the birth. Zero and
  // 4294967296, one more than 32 bits hold, are passed over, so "0 5 6" gives pid 5 and birth 6. A
  // birth of 2^64 does not fit and leaves no holder.
  const Case cases[] = {
      {"{\"pid\":12,\"birth\":34}\n", std::make_pair(12u, 34ull)},
      {"0 5", std::nullopt},
      {"0 5 6", std::make_pair(5u, 6ull)},
      {"4294967296 7 8", std::make_pair(7u, 8ull)},
      {"7 18446744073709551616", std::nullopt},
      {"junk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = parse_lease(c.text);
    ASSERT_EQ(h.has_value(), c.holder.has_value()) << c.text;
    if (h) {
      EXPECT_EQ(std::make_pair(h->pid, h->birth), *c.holder) << c.text;
    }
  }
}

TEST(Lease, HeldByTheLivingTakenFromTheDead) {
  TempFolder dir;
  ASSERT_TRUE(acquire_recovery_lease(dir.path()));
  const ProcessIdentity me = own_process_identity();
  EXPECT_EQ(dir.read(kLeaseFileName), lease_record(me.pid, me.birth));
  EXPECT_FALSE(acquire_recovery_lease(dir.path())) << "this process still holds it";

  const pid_t child = ::fork();
  // The child must also be reaped: until then its pid still belongs to a zombie.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = lease_record(static_cast<uint32_t>(child), 12345);
  dir.write(kLeaseFileName, dead);
  EXPECT_TRUE(acquire_recovery_lease(dir.path()));
  EXPECT_EQ(dir.read(kLeaseFileName), dead) << "a takeover leaves the lease as it was";

  // A birth of 0, an empty file, bytes that are not UTF-8 and an overflowing number prove no dead
  // holder, so the lease is refused, even though the third text does contain two digit runs.
  for (std::string text : {lease_record(static_cast<uint32_t>(child), 0), std::string(), std::string("\xff\xfe 1 2"),
                           std::string("99999999999999999999999")}) {
    dir.write(kLeaseFileName, text);
    EXPECT_FALSE(acquire_recovery_lease(dir.path())) << text;
  }
  EXPECT_FALSE(acquire_recovery_lease(dir / "missing"));
}

TEST(Lease, BetweenTwoProcesses) {
  TempFolder dir;
  // The pipe orders the two processes: the parent blocks in read until the child has tried for the
  // lease.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const char got = acquire_recovery_lease(dir.path()) ? 'y' : 'n';
    (void)!::write(ready[1], &got, 1);
    ::pause();
    ::_exit(0);
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  EXPECT_EQ(got, 'y');
  EXPECT_FALSE(acquire_recovery_lease(dir.path())) << "the other process holds it and runs";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // SIGKILL gave the holder no chance to release anything, so the takeover rests on its death
  // alone.
  EXPECT_TRUE(acquire_recovery_lease(dir.path())) << "its holder has died";
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace brindle::telemetry
