// Process identity and liveness through /proc, and the crash marker in real
// child processes that die.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lib/dispatcher.h"
#include "support/temp_folder.h"
#include "telemetry/panic_marker.h"
#include "platform/process_identity.h"

namespace brindle::telemetry {
namespace {

using brindle::testing::TempFolder;

// Reads to end of stream instead of asking for the size first, because files under /proc report a
// size of 0. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The identity as the header documents it, computed independently.
uint64_t documented_identity(pid_t pid) {
  // The kernel ends the boot id with a newline. It has to go before hashing, or the result would
  // differ from an identity built on the bare id.
  std::string boot = slurp("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  // `pid` must still have a /proc entry, which a zombie has too. For an empty `stat`, `rfind`
  // gives npos, npos + 2 wraps to 1, and `substr(1)` on an empty string throws.
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The process name sits in parentheses and may itself hold spaces and parentheses, so only the
  // last ')' marks its end. Skipping it and the space after it puts the stream at field 3, the
  // state.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Each read overwrites `field`, so after twenty reads (fields 3 to 22) it holds field 22, the
  // start time in clock ticks.
  for (int i = 3; i <= 22; ++i) rest >> field;
  const std::string text = boot + ":" + field;
  // FNV-1a over 64 bits: XOR first, then multiply, wrapping modulo 2^64. The bytes are taken as
  // unsigned char so that values above 127 are not sign-extended into the upper bits.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  // 0 is kept out of the results because the liveness check treats identity 0 as one that can
  // never be judged ended.
  return h == 0 ? 1 : h;
}

TEST(ProcessIdentity, FollowsTheDocumentedFormat) {
  const ProcessIdentity me = own_process_identity();
  EXPECT_EQ(me.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(me.birth, documented_identity(::getpid()));
  // The name here is "a) b) (c". After the last ')' S is field 3, the numbers 1 to 18 are fields 4
  // to 21, and 777 is field 22. A parser that stopped at the first ')' would read the wrong
  // fields.
  auto st = parse_proc_stat("42 (a) b) (c) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 777 20\n");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->start_ticks, 777u);
  // This line ends at field 5, so it has no start time and must be refused, not read as 0.
  EXPECT_FALSE(parse_proc_stat("42 (a) S 1 2"));
}

TEST(ProcessIdentity, LivenessOfRunningZombieAndReapedChildren) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child only sleeps, so its state changes just when the parent kills and then reaps it.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // Taken once while the child runs and reused below, since after the reaping there is no /proc
  // entry left to compute it from.
  const uint64_t identity = documented_identity(child);
  EXPECT_FALSE(session_process_ended(static_cast<uint32_t>(child), identity));
  EXPECT_TRUE(session_process_ended(static_cast<uint32_t>(child), identity + 1)) << "the id names another process";
  EXPECT_FALSE(session_process_ended(static_cast<uint32_t>(child), 0)) << "identity 0 is never taken as ended";
  ::kill(child, SIGKILL);
  // WNOWAIT reports the death but leaves the child unreaped. Its pid and start time still match in
  // /proc, so the check has to look at the process state to call it ended.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);  // a zombie now
  EXPECT_TRUE(session_process_ended(static_cast<uint32_t>(child), identity));
  ::waitpid(child, nullptr, 0);
  // The pid is free now. Even if the system gave it to a new process at once, that process would
  // have another start time, so the answer stays true.
  EXPECT_TRUE(session_process_ended(static_cast<uint32_t>(child), identity));
  ::close(ready[0]);
  ::close(ready[1]);
}

enum class Crash { kUncaught, kAbort, kBadStore, kRaiseSegv, kKill, kOverflow, kOverflowOnAThread, kOverflowInACommand };
// The SIGSEGV action in place before the hook: the default, ignored, a
// handler that recovers from the fault, one that hands it on to the default.
enum class Before { kDefault, kIgnored, kRecovers, kHandsOn };

// A page without access; the recovering handler opens it.
char* g_locked_page = nullptr;
// The page and its size are globals because a signal handler receives no user pointer. They are
// set before the fork, so the child inherits both.
size_t g_page_size = 0;

// When this returns, the faulting store is executed again and now succeeds, so the child lives on.
void open_locked_page(int) { ::mprotect(g_locked_page, g_page_size, PROT_READ | PROT_WRITE); }
// Only resets the action and returns. The store then faults a second time, and the default action
// ends the process.
void hand_on_to_default(int sig) { ::signal(sig, SIG_DFL); }

// Volatile, so the compiler must read it on each call and cannot assume that the recursion has no
// end.
volatile bool g_never = false;
// Uses at least 512 bytes of stack per call, so an 8 MiB stack is gone within 16384 calls. The
// addition after the recursive call needs the frame again, which keeps the call from becoming a
// loop that uses no stack.
int overflow(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_never) return frame[0];
  return overflow(depth + 1) + frame[0];
}

// Runs a child that installs the hook (telemetry on or off) as the program
// does, then crashes (or not). The wait status.
int crash_child(const std::string& marker, Crash how, bool enabled, Before before = Before::kDefault,
                const std::function<void()>& after_install = {}) {
  g_page_size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  g_locked_page = static_cast<char*>(::mmap(nullptr, g_page_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // -1 means that no child was started. Otherwise the caller gets the raw wait status and decodes
  // it with the WIF macros.
  if (g_locked_page == MAP_FAILED) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only the action under test comes before the hook, not the handlers of
    // the test framework or the sanitizers.
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::signal(sig, SIG_DFL);
    // These run before the hook is installed so that the hook finds the chosen action as the
    // previous one.
    if (before == Before::kIgnored) ::signal(SIGSEGV, SIG_IGN);
    if (before == Before::kRecovers) ::signal(SIGSEGV, open_locked_page);
    if (before == Before::kHandsOn) ::signal(SIGSEGV, hand_on_to_default);
    const std::filesystem::path path(marker);
    install_panic_marker_hook(TelemetryDir(path.parent_path()), path.filename().string(),
                              std::make_shared<std::atomic<bool>>(enabled));
    // A handler cannot run on a stack that has just overflowed, so the overflow cases need a
    // separate one. Alternate signal stacks belong to a single thread, which is why the thread
    // case below calls this again.
    install_crash_signal_stack();
    // Runs in the child, between installing the hook and crashing, so a test can change the
    // folders the hook was given.
    if (after_install) after_install();
    // A case that reaches its `break` has survived and leaves through `_exit(0)`, which the parent
    // sees as a normal exit.
    switch (how) {
      case Crash::kUncaught:
        // An exception nobody catches (the test framework catches those of
        // the test body itself).
        std::thread([] { throw std::runtime_error("boom"); }).join();
        break;
      case Crash::kAbort: std::abort();
      // The volatile access keeps the compiler from dropping a store whose result is never read.
      case Crash::kBadStore: *reinterpret_cast<volatile char*>(g_locked_page) = 1; break;
      case Crash::kRaiseSegv: ::raise(SIGSEGV); break;
      case Crash::kKill: ::raise(SIGKILL); break;
      case Crash::kOverflow: overflow(0); break;
      case Crash::kOverflowOnAThread:
        std::thread([] {
          install_crash_signal_stack();
          overflow(0);
        }).join();
        break;
      case Crash::kOverflowInACommand: {
        // The body runs on a thread the dispatcher starts; nothing in it
        // prepares for a crash.
        struct : EventSink {
          void emit(const std::string&, const Json&) override {}
        } events;
        struct : FolderPicker {
          Result<std::optional<std::string>> pick_folder(const std::string&) override { return std::optional<std::string>(); }
        } picker;
        struct : Taskbar {
          Status set_progress(TaskbarProgressState, uint32_t) override { return {}; }
        } taskbar;
        AppState state;
        Host host{events, picker, taskbar};
        Dispatcher d(state, host, {{"overflow", CommandMode::kAsync, [](CommandCall&) -> Result<Json> {
                                      return Json(overflow(0));
                                    }}});
        d.dispatch("overflow", Json::object(), [](Result<Json>) {});
        // Keeps the main thread here while the asynchronous body runs, so that the overflow comes
        // before the normal exit below.
        d.wait_idle();
        break;
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::munmap(g_locked_page, g_page_size);
  return status;
}

TEST(PanicMarker, OnlyASignalThatEndsTheProcessLeavesTheMarker) {
  struct Case {
    const char* name;
    Crash how;
    Before before;
    int signal;  // 0: the child lived on and exited with 0
    bool marker;
  };
  // SIGKILL cannot be caught, so that row ends by a signal yet leaves no marker. An ignored
  // SIGSEGV sent by `raise` is simply discarded, while the same signal from a real fault still
  // kills.
  const Case cases[] = {
      {"uncaught exception", Crash::kUncaught, Before::kDefault, SIGABRT, true},
      {"abort", Crash::kAbort, Before::kDefault, SIGABRT, true},
      {"bad store", Crash::kBadStore, Before::kDefault, SIGSEGV, true},
      {"raised", Crash::kRaiseSegv, Before::kDefault, SIGSEGV, true},
      {"killed", Crash::kKill, Before::kDefault, SIGKILL, false},
      {"stack overflow", Crash::kOverflow, Before::kDefault, SIGSEGV, true},
      {"stack overflow on a thread", Crash::kOverflowOnAThread, Before::kDefault, SIGSEGV, true},
      {"stack overflow in a command body", Crash::kOverflowInACommand, Before::kDefault, SIGSEGV, true},
      // A fault cannot be ignored: the kernel ends the process all the same.
      {"bad store, ignored", Crash::kBadStore, Before::kIgnored, SIGSEGV, true},
      {"raised, ignored", Crash::kRaiseSegv, Before::kIgnored, 0, false},
      {"bad store, handler recovers", Crash::kBadStore, Before::kRecovers, 0, false},
      {"bad store, handler hands on", Crash::kBadStore, Before::kHandsOn, SIGSEGV, true},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row, so a marker left by one crash cannot satisfy the next.
    TempFolder dir;
    const std::string marker = (dir / "panic-1-2.marker").string();
    const int status = crash_child(marker, c.how, true, c.before);
    if (c.signal == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.name << ": " << status;
    }
    EXPECT_EQ(dir.exists("panic-1-2.marker"), c.marker) << c.name;
    if (c.marker && dir.exists("panic-1-2.marker")) {
      EXPECT_EQ(dir.read("panic-1-2.marker"), "panic") << c.name;
    }
  }
}

TEST(PanicMarker, WrittenInTheFolderHeldAtStartNeverThroughALinkPutInItsPathLater) {
  TempFolder t;
  std::filesystem::create_directory(t / "telemetry");
  std::filesystem::create_directory(t / "outside");
  // By the time of the abort the original path leads through a link to "outside". The marker must
  // turn up in "moved", which shows that the hook works from the folder it was given at
  // installation and does not resolve the path again.
  const int status = crash_child((t / "telemetry" / "m.marker").string(), Crash::kAbort, true, Before::kDefault, [&] {
    std::filesystem::rename(t / "telemetry", t / "moved");
    std::filesystem::create_directory_symlink(t / "outside", t / "telemetry");
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  EXPECT_EQ(t.read("moved/m.marker"), "panic");
  EXPECT_TRUE(std::filesystem::is_empty(t / "outside"));
}

TEST(PanicMarker, NothingWhileOffAndAnExistingMarkerStays) {
  TempFolder dir;
  const std::string marker = (dir / "m.marker").string();
  crash_child(marker, Crash::kAbort, false);
  EXPECT_FALSE(dir.exists("m.marker"));
  // The second child crashes with the hook enabled, but the name is already taken. The old content
  // must be neither replaced nor extended, and the process must still die by SIGABRT.
  dir.write("m.marker", "first");
  const int status = crash_child(marker, Crash::kAbort, true);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  EXPECT_EQ(dir.read("m.marker"), "first");
}

}  // namespace
}  // namespace brindle::telemetry
