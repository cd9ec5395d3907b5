#include "telemetry/panic_marker.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <exception>

namespace brindle::telemetry {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

char g_marker[4096];
std::atomic<bool>* g_enabled = nullptr;
struct sigaction g_previous[kSignalCount];
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_installed{false};

void write_marker() {
  if (g_enabled == nullptr || !g_enabled->load()) return;
  const int fd = ::open(g_marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* p = "panic";
  size_t left = 5;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void on_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  write_marker();
  size_t i = 0;
  while (i < kSignalCount && kSignals[i] != sig) ++i;
  if (i == kSignalCount) return;
  const struct sigaction previous = g_previous[i];
  ::sigaction(sig, &previous, nullptr);
  errno = saved_errno;
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler == SIG_DFL) {
    // Blocked while this handler runs: it is delivered, with the default
    // action, as soon as the handler returns.
    ::raise(sig);
  } else if (previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  }
}

[[noreturn]] void on_terminate() {
  write_marker();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void install_panic_marker_hook(const std::filesystem::path& marker_path, std::shared_ptr<std::atomic<bool>> enabled) {
  const std::string& path = marker_path.native();
  if (path.size() >= sizeof g_marker || g_installed.exchange(true)) return;
  ::memcpy(g_marker, path.c_str(), path.size() + 1);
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
