#pragma once
// The crash marker: when the process dies of an uncaught exception
// (std::terminate) or of SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT while
// telemetry is on, a file "panic-<pid>-<birth>.marker" holding "panic" is
// left in the telemetry folder, and a later run reports that session as a
// native panic.
//
// The handlers are async-signal-safe: the path is formatted at install time
// and the write is open(O_CREAT|O_EXCL|O_NOFOLLOW), write, close. An existing
// marker is left as it is. Afterwards the action that was installed before
// runs (a default action is restored and the signal raised again), so the
// process ends exactly as it would have.
#include <atomic>
#include <filesystem>
#include <memory>

namespace brindle::telemetry {

// Once per process; later calls do nothing. `enabled` is read at crash time.
void install_panic_marker_hook(const std::filesystem::path& marker_path, std::shared_ptr<std::atomic<bool>> enabled);

}  // namespace brindle::telemetry
