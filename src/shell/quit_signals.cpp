#include "shell/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace brindle {

namespace {

int g_pipe[2] = {-1, -1};

void on_signal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  // A full pipe already holds a pending quit.
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void install_quit_signal_handlers() {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &sa, nullptr);
  // A peer that hangs up on the hand-over socket must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  // Nor may a file-size limit (ulimit -f): a write past it fails with EFBIG
  // and the save reports it, instead of the process dying mid-save.
  ::signal(SIGXFSZ, SIG_IGN);
}

void watch_quit_signals(QObject* parent, std::function<void()> on_quit) {
  if (g_pipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [on_quit = std::move(on_quit)] {
    unsigned char buf[64];
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
    on_quit();
  });
}

}  // namespace brindle
