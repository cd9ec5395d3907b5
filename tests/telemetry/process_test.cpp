// Process identity and liveness through /proc, and the crash marker in real
// child processes that die.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_folder.h"
#include "telemetry/panic_marker.h"
#include "telemetry/process_identity.h"

namespace brindle::telemetry {
namespace {

using brindle::testing::TempFolder;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The identity as the header documents it, computed independently.
uint64_t documented_identity(pid_t pid) {
  std::string boot = slurp("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  const std::string text = boot + ":" + field;
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return h == 0 ? 1 : h;
}

TEST(ProcessIdentity, FollowsTheDocumentedFormat) {
  const ProcessIdentity me = own_process_identity();
  EXPECT_EQ(me.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(me.birth, documented_identity(::getpid()));
  auto st = parse_proc_stat("42 (a) b) (c) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 777 20\n");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->start_ticks, 777u);
  EXPECT_FALSE(parse_proc_stat("42 (a) S 1 2"));
}

TEST(ProcessIdentity, LivenessOfRunningZombieAndReapedChildren) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const uint64_t identity = documented_identity(child);
  EXPECT_FALSE(session_process_ended(static_cast<uint32_t>(child), identity));
  EXPECT_TRUE(session_process_ended(static_cast<uint32_t>(child), identity + 1)) << "the id names another process";
  EXPECT_FALSE(session_process_ended(static_cast<uint32_t>(child), 0)) << "identity 0 is never taken as ended";
  ::kill(child, SIGKILL);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);  // a zombie now
  EXPECT_TRUE(session_process_ended(static_cast<uint32_t>(child), identity));
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(session_process_ended(static_cast<uint32_t>(child), identity));
  ::close(ready[0]);
  ::close(ready[1]);
}

enum class Crash { kUncaught, kAbort, kSegv, kKill };

// Runs a child that installs the hook (telemetry on or off) and then crashes.
int crash_child(const std::string& marker, Crash how, bool enabled) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    install_panic_marker_hook(marker, std::make_shared<std::atomic<bool>>(enabled));
    switch (how) {
      case Crash::kUncaught:
        // An exception nobody catches (the test framework catches those of
        // the test body itself).
        std::thread([] { throw std::runtime_error("boom"); }).join();
        break;
      case Crash::kAbort: std::abort();
      case Crash::kSegv: {
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers report a bad store themselves and exit; the
        // signal still passes the hook first.
        ::raise(SIGSEGV);
#else
        volatile int* p = nullptr;
        *p = 1;
#endif
        break;
      }
      case Crash::kKill: ::raise(SIGKILL);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(PanicMarker, CrashesLeaveTheMarkerAndStillDieByTheirSignal) {
  struct Case {
    Crash how;
    int signal;
    bool marker;
  };
  const Case cases[] = {
      {Crash::kUncaught, SIGABRT, true},
      {Crash::kAbort, SIGABRT, true},
      {Crash::kSegv, SIGSEGV, true},
      {Crash::kKill, SIGKILL, false},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    const std::string marker = (dir / "panic-1-2.marker").string();
    const int status = crash_child(marker, c.how, true);
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own fault handler ends the process with an exit code.
    ASSERT_TRUE(WIFSIGNALED(status)) << static_cast<int>(c.how);
    EXPECT_EQ(WTERMSIG(status), c.signal);
#else
    (void)status;
#endif
    EXPECT_EQ(dir.exists("panic-1-2.marker"), c.marker) << static_cast<int>(c.how);
    if (c.marker) EXPECT_EQ(dir.read("panic-1-2.marker"), "panic");
  }
}

TEST(PanicMarker, NothingWhileOffAndAnExistingMarkerStays) {
  TempFolder dir;
  const std::string marker = (dir / "m.marker").string();
  crash_child(marker, Crash::kAbort, false);
  EXPECT_FALSE(dir.exists("m.marker"));
  dir.write("m.marker", "first");
  const int status = crash_child(marker, Crash::kAbort, true);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  EXPECT_EQ(dir.read("m.marker"), "first");
}

}  // namespace
}  // namespace brindle::telemetry
