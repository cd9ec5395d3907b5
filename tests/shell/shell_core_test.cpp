#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/process_identity.h"
#include "shell/single_instance.h"
#include "support/temp_folder.h"
#include "update_support/task_guard.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SingleInstance : public ::testing::Test {
 protected:
  brindle::testing::TempFolder folder_;
  std::filesystem::path dir_ = folder_.path();
  InstanceNames names_ = instance_names(dir_, "com.brindle.trellis");
};

// A stand-in for the running instance's server: answers one hand-over.
std::thread serve_once(const std::filesystem::path& socket_path, std::string& received) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  return std::thread([fd, &received] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    while (received.find('\n') == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
    (void)!::write(c, "ok\n", 3);
    ::close(c);
    ::close(fd);
  });
}

TEST_F(SingleInstance, FirstClaimsThenSecondHandsOver) {
  auto first = claim_instance(names_, {}, "/");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->outcome, InstanceOutcome::kPrimary);

  std::string received;
  std::thread server = serve_once(names_.socket_path, received);
  auto second = claim_instance(names_, {"--flag", "a b", "\xff"}, "/work dir");
  server.join();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->outcome, InstanceOutcome::kHandedOver);
  auto msg = decode_hand_over(received.substr(0, received.find('\n')));
  ASSERT_TRUE(msg.ok()) << msg.error();
  ASSERT_EQ(msg->args.size(), 3u);
  EXPECT_EQ(msg->args[1], "a b");
  EXPECT_EQ(msg->args[2], "\xEF\xBF\xBD") << "invalid UTF-8 is replaced, not fatal";
  EXPECT_EQ(msg->cwd, "/work dir");
}

TEST_F(SingleInstance, SilentHolderFailsAfterTimeoutAndReleasedLockIsTaken) {
  auto first = claim_instance(names_, {}, "/");
  ASSERT_TRUE(first.ok());
  auto second = claim_instance(names_, {}, "/", 300ms);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "the running instance did not answer");

  first->lock.fd.reset();  // the holder ends
  auto third = claim_instance(names_, {}, "/", 300ms);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->outcome, InstanceOutcome::kPrimary);
}

// A child process that takes the instance lock and holds it until release()
// or end(), as an instance that is restarting holds it through its teardown.
// Ended and reaped with the test at the latest.
class LockHolder {
 public:
  explicit LockHolder(const InstanceNames& names) {
    int ready[2], control[2];
    if (::pipe(ready) != 0 || ::pipe(control) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(control[1]);
      const int fd = ::open(names.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      char c;
      while (::read(control[0], &c, 1) == 1) (void)::flock(fd, LOCK_UN);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    ::close(control[0]);
    control_ = control[1];
    char c;
    locked_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (control_ >= 0) ::close(control_);
    if (pid_ <= 0) return;
    end();
    ::waitpid(pid_, nullptr, 0);
  }
  // Lets the lock go and goes on running.
  void release() { (void)!::write(control_, "u", 1); }
  // Ends the process and leaves it unreaped: a zombie of this test.
  void end() { ::kill(pid_, SIGKILL); }
  pid_t pid() const { return pid_; }
  ProcessIdentity identity() const { return {static_cast<uint32_t>(pid_), identity_of(static_cast<uint32_t>(pid_))}; }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  bool locked_ = false;
};

// The restarted copy outwaits a teardown longer than a hand-over may take,
// and then runs as the instance; the ended process is an unreaped zombie of
// this test meanwhile, and that counts as ended.
TEST_F(SingleInstance, ARestartedCopyWaitsForItsPredecessorToEnd) {
  LockHolder old_instance(names_);
  ASSERT_TRUE(old_instance.locked());

  // Its wait is bounded: past it, the claim goes on as any other start.
  auto impatient = claim_instance(names_, {}, "/", 200ms, old_instance.identity(), 200ms);
  ASSERT_FALSE(impatient.ok());
  EXPECT_FALSE(process_ended(old_instance.pid()));

  // The teardown ends well after the hand-over's own time limit.
  std::thread teardown([&] {
    std::this_thread::sleep_for(1s);
    old_instance.end();
  });
  auto claim = claim_instance(names_, {}, "/", 200ms, old_instance.identity());
  teardown.join();
  ASSERT_TRUE(claim.ok()) << claim.error();
  EXPECT_EQ(claim->outcome, InstanceOutcome::kPrimary);
  EXPECT_TRUE(process_ended(old_instance.pid()));
}

// The predecessor lets the lock go before its last steps: the new copy runs
// from then on, not from the process's end.
TEST_F(SingleInstance, ARestartedCopyTakesTheLockOnceItsPredecessorReleasesIt) {
  LockHolder old_instance(names_);
  ASSERT_TRUE(old_instance.locked());
  std::thread teardown([&] {
    std::this_thread::sleep_for(300ms);
    old_instance.release();
  });
  auto claim = claim_instance(names_, {}, "/", 200ms, old_instance.identity(), 1h);
  teardown.join();
  ASSERT_TRUE(claim.ok()) << claim.error();
  EXPECT_EQ(claim->outcome, InstanceOutcome::kPrimary);
  EXPECT_FALSE(process_ended(old_instance.pid())) << "the predecessor still runs";
}

// A predecessor that is not the process now running under its pid makes no
// start wait, however long its wait may be: with the lock held and that pid
// alive all along, the start hands over to the running instance.
TEST_F(SingleInstance, APredecessorOfAnotherBirthMakesNoStartWait) {
  LockHolder running(names_);
  ASSERT_TRUE(running.locked());
  const ProcessIdentity init{1, identity_of(1)};
  for (const ProcessIdentity& other : {ProcessIdentity{running.identity().pid, running.identity().birth + 1},
                                       ProcessIdentity{init.pid, init.birth + 1}}) {
    std::string received;
    std::thread server = serve_once(names_.socket_path, received);
    auto claim = claim_instance(names_, {}, "/", 30s, other, 1h);
    server.join();
    ASSERT_TRUE(claim.ok()) << claim.error();
    EXPECT_EQ(claim->outcome, InstanceOutcome::kHandedOver) << other.pid;
    std::filesystem::remove(names_.socket_path);
  }
  EXPECT_FALSE(process_ended(running.pid()));
}

// A start naming a live process that is not on its way out (the running
// instance itself, or any other) is handed over as soon as the running
// instance answers, not after the predecessor's wait: the lock stays held
// and the named process runs all along, and the wait is far longer than the
// test's patience.
TEST_F(SingleInstance, ALivePredecessorThatStillListensTakesTheStartAtOnce) {
  LockHolder running(names_);
  ASSERT_TRUE(running.locked());
  for (const ProcessIdentity& named : {running.identity(), own_process_identity()}) {
    SCOPED_TRACE(named.pid);
    std::string received;
    std::thread server = serve_once(names_.socket_path, received);
    auto claim = std::async(std::launch::async,
                            [&] { return claim_instance(names_, {"--x"}, "/here", 30s, named, 2min); });
    const bool answered = claim.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the start waited for a process that is not ending";
    auto result = claim.get();
    server.join();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->outcome, InstanceOutcome::kHandedOver);
    EXPECT_NE(received.find("/here"), std::string::npos) << received;
    std::filesystem::remove(names_.socket_path);
  }
  EXPECT_FALSE(process_ended(running.pid()));
}

TEST(ProcessEnded, RunningZombieAndAbsentProcesses) {
  EXPECT_FALSE(process_ended(::getpid()));
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_FALSE(process_ended(child));
  ::kill(child, SIGKILL);
  siginfo_t info{};
  // Waits for the end but leaves the zombie in place.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(process_ended(child)) << "a zombie has ended";
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(process_ended(child));
}

// Only the exact identity of another running process is taken: a bare pid
// (pid 1 included), garbage, an identity of another birth, or this process
// itself are not, and the value never passes on to a child.
TEST(SingleInstanceNames, RestartedFromIsReadOnceAndMustNameAnotherRunningProcess) {
  brindle::testing::TempFolder folder;
  LockHolder other(instance_names(folder.path(), "k"));
  ASSERT_TRUE(other.locked());
  const ProcessIdentity live = other.identity();
  ASSERT_NE(live.birth, 0u);
  const std::string p = std::to_string(live.pid);
  const std::string b = std::to_string(live.birth);
  const std::string init = "1:" + std::to_string(identity_of(1) + 1);
  const std::string self = restarted_from_text(own_process_identity());
  const std::string exact = restarted_from_text(live);
  const std::pair<std::string, std::optional<ProcessIdentity>> cases[] = {
      {exact, live},
      {p, std::nullopt},
      {"1", std::nullopt},
      {init, std::nullopt},
      {p + ":" + std::to_string(live.birth + 1), std::nullopt},
      {p + ":0", std::nullopt},
      {"0:" + b, std::nullopt},
      {self, std::nullopt},
      {"", std::nullopt},
      {":", std::nullopt},
      {p + ":", std::nullopt},
      {":" + b, std::nullopt},
      {" " + exact, std::nullopt},
      {exact + " ", std::nullopt},
      {"+" + exact, std::nullopt},
      {p + ":" + b + ":1", std::nullopt},
      {p + ":-" + b, std::nullopt},
      {"4294967297:" + b, std::nullopt},
      {p + ":99999999999999999999999", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    ::setenv(kRestartedFromEnv, value.c_str(), 1);
    const std::optional<ProcessIdentity> got = take_restarted_from();
    EXPECT_EQ(got.has_value(), want.has_value()) << value;
    if (got && want) EXPECT_TRUE(got->pid == want->pid && got->birth == want->birth) << value;
    EXPECT_EQ(std::getenv(kRestartedFromEnv), nullptr) << value;
  }
  EXPECT_EQ(take_restarted_from(), std::nullopt);
}

TEST(SingleInstanceNames, KeyOverrideMustBeAPlainName) {
  ::unsetenv(kInstanceKeyEnv);
  EXPECT_EQ(instance_key("com.brindle.trellis"), "com.brindle.trellis");
  ::setenv(kInstanceKeyEnv, "e2e-case_1.x", 1);
  EXPECT_EQ(instance_key("com.brindle.trellis"), "e2e-case_1.x");
  for (const char* bad : {"../escape", "a/b", "sp ace", ""}) {
    ::setenv(kInstanceKeyEnv, bad, 1);
    EXPECT_EQ(instance_key("com.brindle.trellis"), "com.brindle.trellis") << bad;
  }
  ::unsetenv(kInstanceKeyEnv);
}

TEST(SingleInstanceNames, HandOverReaderRefusesMalformedLines) {
  for (const char* bad : {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}", "{\"cwd\":\"/\"}", "{"})
    EXPECT_FALSE(decode_hand_over(bad).ok()) << bad;
  EXPECT_TRUE(decode_hand_over("{\"args\":[],\"cwd\":\"/\"}").ok());
}

TEST(SingleInstanceNames, RuntimeFolderMustBePrivate) {
  char tmpl[] = "/tmp/brindle-rt-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::setenv("XDG_RUNTIME_DIR", tmpl, 1);
  ::chmod(tmpl, 0700);
  auto ok = instance_runtime_dir();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, std::filesystem::path(tmpl));
  ::chmod(tmpl, 0755);  // others may enter: not used
  auto fallback = instance_runtime_dir();
  ASSERT_TRUE(fallback.ok()) << fallback.error();
  EXPECT_NE(*fallback, std::filesystem::path(tmpl));
  ::rmdir(tmpl);
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace brindle
