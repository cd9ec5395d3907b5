#pragma once
// SIGTERM, SIGINT and SIGHUP ask for an orderly quit: the handler only writes
// the signal number into a pipe; the GUI thread reads it and ends the event
// loop with code 0, so the exit step runs as for the tray's "quit".
#include <QObject>
#include <functional>

namespace brindle {

// Installs the handlers, and ignores SIGPIPE and SIGXFSZ (a write then fails
// with EPIPE or EFBIG instead of ending the process). Signals that arrive
// before a watcher exists wait in the pipe. Call once, early.
void install_quit_signal_handlers();

// Calls `on_quit` on the GUI thread for every signal that arrives.
void watch_quit_signals(QObject* parent, std::function<void()> on_quit);

}  // namespace brindle
