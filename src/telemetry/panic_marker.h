#pragma once
// The crash marker: when the process dies of an uncaught exception
// (std::terminate) or of SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT while
// telemetry is on, a file "panic-<pid>-<birth>.marker" holding "panic" is
// left in the telemetry folder, and a later run reports that session as a
// native panic.
//
// A marker is written only for a signal that is about to end the process,
// judged by the action that was installed before the hook:
//  - the default action: always (for these five signals it ends the process);
//  - ignored: only for a fault the kernel raised for the running instruction
//    (a bad access, an illegal instruction, an arithmetic fault), which runs
//    again on return and then meets the default action the kernel forces.
//    The same signal sent by kill() or raise() stays ignored, without marker;
//  - a handler: it runs first. A marker follows only when, on its return, the
//    default action is in force again and the signal strikes again (a fault,
//    or the handler raised it anew): the usual way a handler hands a crash
//    on. A handler that recovers leaves no marker. Neither does one that ends
//    the process itself (_exit); that session is still reported, as an
//    unclean exit, by the later run.
// std::terminate always ends the process and always leaves a marker.
//
// The handlers are async-signal-safe: the folder is held open and the name
// formatted at install time, and the write is openat(O_CREAT|O_EXCL|
// O_NOFOLLOW) in that folder, write_all, close. A link under the marker's
// name is never written through. An
// existing marker is left as it is. Afterwards the process ends exactly as it
// would have without the hook. They run on the thread's alternate signal
// stack (see install_crash_signal_stack), so a thread that overflows its own
// stack still leaves a marker; on a thread without one it does not.
#include <atomic>
#include <memory>
#include <string>

#include "platform/signal_stack.h"
#include "telemetry/telemetry_dir.h"

namespace brindle::telemetry {

// Once per process; later calls do nothing. The marker is `marker_name` in
// `folder` (kept open from here on). `enabled` is read at crash time.
void install_panic_marker_hook(const TelemetryDir& folder, const std::string& marker_name,
                               std::shared_ptr<std::atomic<bool>> enabled);

}  // namespace brindle::telemetry
