#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "shell/restart.h"
#include "shell/single_instance.h"
#include "shell/spawn.h"
#include "support/temp_folder.h"

extern char** environ;

namespace brindle {
namespace {

using brindle::testing::TempFolder;
namespace fs = std::filesystem;

// Waits for a detached child to leave `name` behind.
std::string wait_for_file(const TempFolder& dir, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(dir / name)) {
    if (std::chrono::steady_clock::now() > deadline) return "(never written)";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return dir.read(name);
}

TEST(SpawnDetached, ChildStartsCleanInItsFolder) {
  TempFolder dir;
  // What the web engine does: descriptors without close-on-exec, an ignored
  // signal and a blocked one.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  const int high = ::dup2(leaked[0], 200);
  ASSERT_EQ(high, 200);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  // A bare name goes through PATH. The shell reads its own signal state with
  // builtins: a command it starts could see it mid-start, since the shell
  // blocks every signal around the vfork of each command and only unblocks
  // them once the parent runs again.
  const Status started = spawn_detached(
      "sh",
      {"-c",
       "exec > report.tmp; ls -l /proc/$$/fd/; "
       "while read -r l; do case $l in SigBlk:*|SigIgn:*) echo \"$l\";; esac; done < /proc/$$/status; "
       "pwd; cut -d' ' -f6 /proc/$$/stat; cut -d' ' -f4 /proc/$$/stat; mv report.tmp report"},
      dir.str());

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(leaked[0]);
  ::close(leaked[1]);
  ::close(high);
  ASSERT_TRUE(started.ok()) << started.error();

  std::istringstream report(wait_for_file(dir, "report"));
  std::string line;
  std::vector<int> fds;
  std::vector<std::string> rest;
  while (std::getline(report, line)) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) {
      if (line.rfind("total", 0) != 0) rest.push_back(line);
      continue;
    }
    const size_t name = line.rfind(' ', arrow - 1);
    fds.push_back(std::stoi(line.substr(name + 1, arrow - name - 1)));
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest[0], "SigBlk:\t0000000000000000");
  EXPECT_EQ(rest[1], "SigIgn:\t0000000000000000");
  EXPECT_EQ(rest[2], dir.str());
  // A session of its own, and not a child of ours.
  EXPECT_NE(std::stol(rest[3]), static_cast<long>(::getsid(0)));
  EXPECT_NE(std::stol(rest[4]), static_cast<long>(::getpid()));
}

TEST(SpawnDetached, ReportsWhyTheProgramDidNotStart) {
  TempFolder dir;
  dir.write("plain.txt", "not a program\n");
  dir.write("no-format", "not a program either\n");
  fs::permissions(dir / "no-format", fs::perms::owner_all);
  fs::create_directory(dir / "folder");
  struct Case {
    std::string program;
    ErrorCode code;
    std::string text;
  } cases[] = {
      {(dir / "missing").string(), ErrorCode::kNotFound, "No such file or directory (os error 2)"},
      {"brindle-no-such-program", ErrorCode::kNotFound, "No such file or directory (os error 2)"},
      {(dir / "plain.txt").string(), ErrorCode::kPermissionDenied, "Permission denied (os error 13)"},
      {(dir / "folder").string(), ErrorCode::kPermissionDenied, "Permission denied (os error 13)"},
      // Found and executable, refused by exec itself.
      {(dir / "no-format").string(), ErrorCode::kGeneric, "Exec format error (os error 8)"},
  };
  for (const Case& c : cases) {
    const Status started = spawn_detached(c.program, {});
    ASSERT_FALSE(started.ok()) << c.program;
    EXPECT_EQ(started.code(), c.code) << c.program;
    EXPECT_EQ(started.error(), c.text) << c.program;
  }
}

// A copy started to take this process's place learns its identity; the rest
// of the environment passes unchanged, and a stale value is replaced, not
// doubled.
TEST(StartDetachedCopy, TheNewCopyLearnsWhichProcessItReplaces) {
  TempFolder dir;
  ::setenv(kRestartedFromEnv, "1", 1);
  ::setenv("BRINDLE_SPAWN_KEPT", "kept", 1);
  const Status started = start_detached_copy({"-c", "env > env.tmp; mv env.tmp env"}, dir.str(), "/bin/sh");
  ::unsetenv(kRestartedFromEnv);
  ::unsetenv("BRINDLE_SPAWN_KEPT");
  ASSERT_TRUE(started.ok()) << started.error();

  std::istringstream env(wait_for_file(dir, "env"));
  std::vector<std::string> restarted_from;
  bool kept = false;
  for (std::string line; std::getline(env, line);) {
    if (line.rfind(std::string(kRestartedFromEnv) + "=", 0) == 0) restarted_from.push_back(line);
    kept |= line == "BRINDLE_SPAWN_KEPT=kept";
  }
  const ProcessIdentity me = own_process_identity();
  ASSERT_NE(me.birth, 0u);
  EXPECT_EQ(restarted_from, std::vector<std::string>{std::string(kRestartedFromEnv) + "=" + std::to_string(::getpid()) +
                                                     ":" + std::to_string(me.birth)});
  EXPECT_TRUE(kept);

  const Status missing = start_detached_copy({}, dir.str(), (dir / "missing").string());
  EXPECT_EQ(missing.error(), "cannot start " + (dir / "missing").string() + ": No such file or directory (os error 2)");
}

// A running copy of a small program at `path`, ended with the test.
class RunningProgram {
 public:
  explicit RunningProgram(const fs::path& path) {
    std::string file = path.string(), arg = "30";
    char* argv[] = {file.data(), arg.data(), nullptr};
    if (::posix_spawn(&pid_, file.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~RunningProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string exe_link() const { return "/proc/" + std::to_string(pid_) + "/exe"; }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(ProgramPath, IsThePathTheProgramWasStartedFrom) {
  TempFolder dir;
  const fs::path program = dir / "prog";
  const fs::path odd = dir / "odd (deleted)";
  fs::copy_file("/bin/sleep", program);
  fs::copy_file("/bin/sleep", odd);

  RunningProgram running(program);
  ASSERT_TRUE(running.running());
  EXPECT_EQ(program_path(running.exe_link()).value(), program.string());

  // An update renames a new file over the program: the path now names the
  // new file, and the link the old one as "<path> (deleted)".
  fs::copy_file("/bin/true", dir / "prog.new");
  fs::rename(dir / "prog.new", program);
  EXPECT_EQ(program_path(running.exe_link()).value(), program.string());
  fs::remove(program);
  EXPECT_EQ(program_path(running.exe_link()).value(), program.string());

  // A program really named so keeps its name.
  RunningProgram named(odd);
  ASSERT_TRUE(named.running());
  EXPECT_EQ(program_path(named.exe_link()).value(), odd.string());

  EXPECT_TRUE(program_path((dir / "no-link").string()).is(ErrorCode::kIo));
}

}  // namespace
}  // namespace brindle
