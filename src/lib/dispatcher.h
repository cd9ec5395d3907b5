#pragma once
// The single entry for the page's own commands. A call names a command and
// carries one JSON value of arguments; the answer is a JSON value or an error
// text. Sync commands run inline and are answered before dispatch() returns;
// async commands run as tasks on the dispatcher's workers and are answered when
// their body ends. The dispatcher keeps nothing between calls and takes no
// lock of the program's state; the bodies take what they need.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "engine/rules.h"
#include "lib/app_state.h"
#include "lib/host.h"

namespace brindle {

// Reads a command's arguments by key. Absent keys, and for a non-object
// argument value every key, count as missing; an optional argument may be
// absent or null. Errors are the page's texts:
// "invalid args `{key}` for command `{command}`: {detail}".
class ArgReader {
 public:
  ArgReader(const std::string& command, const Json& args) : command_(command), args_(args) {}

  Result<std::string> text(const char* key) const;
  Result<bool> boolean(const char* key) const;
  Result<double> f64(const char* key) const;
  Result<std::vector<uint32_t>> u32_list(const char* key) const;
  Result<std::optional<std::vector<uint64_t>>> optional_u64_list(const char* key) const;
  Result<std::optional<std::string>> optional_text(const char* key) const;
  Result<std::optional<uint64_t>> optional_u64(const char* key) const;
  Result<std::optional<uint32_t>> optional_u32(const char* key) const;
  Result<RenameRule> rule(const char* key) const;
  // A required argument read by `read` (a const Json& -> Result<T>), whose
  // error text becomes the detail of the page's argument error.
  template <class F>
  auto custom(const char* key, F&& read) const -> decltype(read(std::declval<const Json&>())) {
    auto v = required(key);
    if (!v) return std::move(v).take_error();
    auto r = read(**v);
    if (!r) return wrap(key, r.error());
    return r;
  }

 private:
  // The value under `key`, or null when it is absent or null.
  const Json* optional(const char* key) const;
  // The value under `key`, or the missing-key error when it is absent.
  Result<const Json*> required(const char* key) const;
  Error wrap(const char* key, const std::string& detail) const;

  const std::string& command_;
  const Json& args_;
};

struct CommandCall {
  AppState& state;
  Host& host;
  const ArgReader& args;
};

enum class CommandMode { kSync, kAsync };

struct CommandEntry {
  const char* name;
  CommandMode mode;
  // Reads its arguments, runs the body, gives the page's answer (null for a
  // body that gives nothing).
  std::function<Result<Json>(CommandCall&)> run;
};

// The shell's own commands: set_progress, update_context, update_set_installing.
std::vector<CommandEntry> shell_command_entries();

// The rename commands (command_table.cpp).
std::vector<CommandEntry> rename_command_entries();

// Every command of the program: the shell's and the rename commands.
std::vector<CommandEntry> program_command_entries();

// The taskbar state and value for a progress fraction: <= -2 none, below 0
// indeterminate, else normal floor(min(p, 1) * 100).
std::pair<TaskbarProgressState, uint32_t> taskbar_progress_for(double progress);

// The compact JSON of update_context: kind, exeDir, evidence, supported.
Json update_context_json();

inline constexpr const char* kCommandNotFoundPrefix = "Command ";
inline constexpr const char* kCommandNotFoundSuffix = " not found";
// "Command {} not found": the framework's answer to a name dispatch() refuses.
std::string command_not_found_text(const std::string& name);

class Dispatcher {
 public:
  using Responder = std::function<void(Result<Json>)>;

  Dispatcher(AppState& state, Host& host, std::vector<CommandEntry> table = program_command_entries(),
             size_t workers = 8);
  // Waits for every started task.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False when `name` is not exactly (byte for byte) one of the table's names:
  // nothing ran and `respond` was not called. True: `respond` has been called
  // (sync) or will be called exactly once by the started task (async), from
  // that task's worker thread.
  bool dispatch(const std::string& name, const Json& args, Responder respond);

  // Returns once no started task is queued or running.
  void wait_idle();

 private:
  void worker_loop();
  static Result<Json> run_entry(const CommandEntry& entry, AppState& state, Host& host, const Json& args);

  AppState& state_;
  Host& host_;
  std::unordered_map<std::string, CommandEntry> table_;

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  size_t pending_ = 0;  // queued plus running tasks
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace brindle
