#pragma once
// The single-instance rule: a per-user lock file and a local socket in the
// runtime folder, both named from the instance key (the application
// identifier, or BRINDLE_INSTANCE_KEY so that parallel test runs do not hand
// over to each other).
//
// The holder of the lock is the running instance; it listens on the socket.
// A later start finds the lock taken, sends its arguments and working
// directory as one JSON line, waits for "ok" and ends with code 0.
//
// A restart hands the instance over the other way: the ending process stops
// listening and starts the new copy with its own identity (pid and birth, see
// platform/process_identity.h) in kRestartedFromEnv. The ending process holds
// the lock through its teardown; the new copy waits for the lock while that
// very process lives (bounded by kPredecessorWait), and takes it once the
// process has released it or ended. A value naming no running process, or
// none, makes no start wait. A value naming a live process that is not on
// its way out (an unrelated one, or the running instance itself) ends the
// wait as soon as the running instance answers on the socket: the start is
// handed over to it as any second start is.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "platform/process_identity.h"

namespace brindle {

inline constexpr const char* kInstanceKeyEnv = "BRINDLE_INSTANCE_KEY";
inline constexpr const char* kRestartedFromEnv = "BRINDLE_RESTARTED_FROM";
inline constexpr size_t kHandOverMaxBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kPredecessorWait{60000};

// $XDG_RUNTIME_DIR when it is an absolute path to a folder of ours that
// nobody else may enter; otherwise /tmp/brindle-runtime-<uid>, created 0700
// and checked the same way.
Result<std::filesystem::path> instance_runtime_dir();

// The identifier, or the override from the environment when it is a plain
// file-name-safe text.
std::string instance_key(const std::string& identifier);

struct InstanceNames {
  std::filesystem::path lock_path;
  std::filesystem::path socket_path;
};
InstanceNames instance_names(const std::filesystem::path& dir, const std::string& key);

// The lock held by the running instance for its whole life (released by the
// kernel when the process ends, or explicitly before a restart).
struct InstanceLock {
  UniqueFd fd;
  std::filesystem::path socket_path;
};

enum class InstanceOutcome { kPrimary, kHandedOver };

struct InstanceClaim {
  InstanceOutcome outcome;
  InstanceLock lock;  // valid for kPrimary
};

// kRestartedFromEnv's value for the process `who`: "<pid>:<birth>", both in
// decimal.
std::string restarted_from_text(const ProcessIdentity& who);

// The process a restart started this one from, read from kRestartedFromEnv,
// which is removed from the environment so that no program started from here
// inherits it. nullopt when absent; when the value is not exactly
// restarted_from_text of a process (a bare pid included); when it names this
// process; and when no running process has that pid and birth. Call it
// before any other thread runs.
std::optional<ProcessIdentity> take_restarted_from();

// With a `predecessor`, first waits for the lock while the lock is held and
// that process, with that birth, still runs (a zombie has ended), at most
// `predecessor_wait`; a lock it can take ends the wait at once, and so does
// an instance that answers on the socket meanwhile, which takes the
// hand-over. Then takes the lock, or hands `args` and `cwd` over to the
// instance holding it.
// Error: the lock cannot be opened, or the running instance did not take
// the hand-over within `timeout`.
Result<InstanceClaim> claim_instance(const InstanceNames& names, const std::vector<std::string>& args,
                                     const std::string& cwd,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                                     std::optional<ProcessIdentity> predecessor = std::nullopt,
                                     std::chrono::milliseconds predecessor_wait = kPredecessorWait);

// One hand-over line and its reading; invalid UTF-8 is replaced.
std::string encode_hand_over(const std::vector<std::string>& args, const std::string& cwd);
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};
Result<HandOver> decode_hand_over(const std::string& line);

}  // namespace brindle
