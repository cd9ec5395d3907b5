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
// listening and starts the new copy with its own process id in
// kRestartedFromEnv. The new copy waits for that process to end, however long
// its teardown takes (bounded by kPredecessorWait), and only then claims the
// lock, which goes with the process.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/unique_fd.h"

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

// The process a restart started this one from: the id in kRestartedFromEnv,
// which is removed from the environment so that no program started from here
// inherits it. nullopt when absent, not a plain positive number, or this
// process's own id. Call it before any other thread runs.
std::optional<pid_t> take_restarted_from();


// With a `predecessor`, first waits until that process has ended, at most
// `predecessor_wait`. Then takes the lock, or hands `args` and `cwd` over to
// the instance holding it. Error: the lock cannot be opened, or the running
// instance did not take the hand-over within `timeout`.
Result<InstanceClaim> claim_instance(const InstanceNames& names, const std::vector<std::string>& args,
                                     const std::string& cwd,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                                     std::optional<pid_t> predecessor = std::nullopt,
                                     std::chrono::milliseconds predecessor_wait = kPredecessorWait);

// One hand-over line and its reading; invalid UTF-8 is replaced.
std::string encode_hand_over(const std::vector<std::string>& args, const std::string& cwd);
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};
Result<HandOver> decode_hand_over(const std::string& line);

}  // namespace brindle
