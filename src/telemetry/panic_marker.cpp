#include "telemetry/panic_marker.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <exception>

#include "platform/file_util.h"

namespace brindle::telemetry {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr char kMarkerContent[] = "panic";

// The telemetry folder, held open for the life of the process, and the
// marker's name in it: the handler reaches the folder by descriptor, so a
// link put in the folder's path after start is never followed.
int g_folder_fd = -1;
char g_marker_name[256];
std::atomic<bool>* g_enabled = nullptr;
struct sigaction g_previous[kSignalCount];
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_installed{false};

void write_marker() {
  if (g_enabled == nullptr || !g_enabled->load()) return;
  const int fd = ::openat(g_folder_fd, g_marker_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)write_all(fd, kMarkerContent, sizeof kMarkerContent - 1);
  ::close(fd);
}

// A fault the kernel raised for the instruction that was running: returning
// from the handler runs that instruction, and so the fault, again. kill(),
// raise() and abort() give codes of zero or below.
bool is_fault(int sig, const siginfo_t* info) { return sig != SIGABRT && info != nullptr && info->si_code > 0; }

bool is_pending(int sig) {
  sigset_t pending;
  sigemptyset(&pending);
  return ::sigpending(&pending) == 0 && sigismember(&pending, sig) == 1;
}

void set_default_action(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

// Whether the signal, once this handler returns, ends the process: with the
// default action it does if it strikes again (a fault runs again, a raised
// signal is pending while it is blocked in the handler); ignored, only a
// fault does, since the kernel forces the default action on a fault it
// cannot deliver.
bool ends_the_process_on_return(int sig, const siginfo_t* info) {
  struct sigaction now {};
  if (::sigaction(sig, nullptr, &now) != 0) return false;
  if (now.sa_handler == SIG_DFL) return is_fault(sig, info) || is_pending(sig);
  if (now.sa_handler == SIG_IGN) return is_fault(sig, info);
  return false;
}

void on_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  size_t i = 0;
  while (i < kSignalCount && kSignals[i] != sig) ++i;
  if (i == kSignalCount) return;
  const struct sigaction previous = g_previous[i];
  // sa_handler and sa_sigaction share their storage: SIG_DFL and SIG_IGN
  // read the same through either.
  if (previous.sa_handler == SIG_DFL || (previous.sa_handler == SIG_IGN && is_fault(sig, info))) {
    write_marker();
    // Blocked while this handler runs: it is delivered, with the default
    // action, as soon as the handler returns.
    set_default_action(sig);
    ::raise(sig);
  } else if (previous.sa_handler != SIG_IGN) {
    // As the kernel would have done for that action on its own.
    if (previous.sa_flags & SA_RESETHAND) set_default_action(sig);
    errno = saved_errno;
    if (previous.sa_flags & SA_SIGINFO) {
      previous.sa_sigaction(sig, info, context);
    } else {
      previous.sa_handler(sig);
    }
    if (ends_the_process_on_return(sig, info)) write_marker();
  }
  // Ignored and sent by a process: it stays ignored, and the hook installed.
  errno = saved_errno;
}

[[noreturn]] void on_terminate() {
  write_marker();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void install_panic_marker_hook(const TelemetryDir& folder, const std::string& marker_name,
                               std::shared_ptr<std::atomic<bool>> enabled) {
  if (!folder.ok() || marker_name.empty() || marker_name.size() >= sizeof g_marker_name ||
      marker_name.find('/') != std::string::npos || g_installed.exchange(true))
    return;
  // Never closed: a handler may run at any moment until the process ends.
  g_folder_fd = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  ::memcpy(g_marker_name, marker_name.c_str(), marker_name.size() + 1);
  // Never released: a handler may run at any moment until the process ends.
  static std::shared_ptr<std::atomic<bool>> keep_alive;
  keep_alive = std::move(enabled);
  g_enabled = keep_alive.get();
  for (size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction action {};
    action.sa_sigaction = &on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kSignals[i], &action, &g_previous[i]);
  }
  g_previous_terminate = std::set_terminate(&on_terminate);
}

}  // namespace brindle::telemetry
