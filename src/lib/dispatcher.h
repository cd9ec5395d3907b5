#pragma once
// The single entry for the page's own commands. A call names a command and
// carries one JSON value of arguments; the answer is a JSON value or an error
// text. Sync commands run inline and are answered before dispatch() returns;
// async commands each start on a thread of their own at once and are answered
// when their body ends. No async command ever waits for another one to start:
// a cancel is never queued behind open dialogs or long transfers. The
// dispatcher keeps nothing between calls but whether the quit has closed it,
// and takes no lock of the program's state; the bodies take what they need.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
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
// "invalid args `{key}` for command `{command}`: {detail}". A value quoted in
// a detail is cut to its first kMaxQuotedChars characters (see json_expect.h).
class ArgReader {
 public:
  // `args` belongs to the call being run: custom() may move values out of it.
  ArgReader(const std::string& command, Json& args) : command_(command), args_(args) {}

  Result<std::string> text(const char* key) const;
  Result<bool> boolean(const char* key) const;
  Result<double> f64(const char* key) const;
  Result<std::vector<uint32_t>> u32_list(const char* key) const;
  Result<std::optional<std::vector<uint64_t>>> optional_u64_list(const char* key) const;
  Result<std::optional<std::string>> optional_text(const char* key) const;
  Result<std::optional<uint64_t>> optional_u64(const char* key) const;
  Result<std::optional<uint32_t>> optional_u32(const char* key) const;
  Result<RenameRule> rule(const char* key) const;
  // A required argument read by `read` (Json -> Result<T>), whose error text
  // becomes the detail of the page's argument error. The value is handed
  // over as an rvalue, so a reader that takes its Json by value moves large
  // texts out instead of copying them; read each such key only once.
  template <class F>
  auto custom(const char* key, F&& read) const -> decltype(read(std::declval<Json&&>())) {
    auto v = required(key);
    if (!v) return std::move(v).take_error();
    auto r = read(std::move(**v));
    if (!r) return wrap(key, r.error());
    return r;
  }
  // An optional argument (absent or null: nullopt) read by `read` as custom() does.
  template <class F>
  auto optional_custom(const char* key, F&& read) const
      -> Result<std::optional<std::decay_t<decltype(*read(std::declval<Json&&>()))>>> {
    using T = std::decay_t<decltype(*read(std::declval<Json&&>()))>;
    if (!args_.is_object()) return std::optional<T>();
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::optional<T>();
    auto r = read(std::move(*it));
    if (!r) return wrap(key, r.error());
    return std::optional<T>(std::move(*r));
  }
  // The page's text for an argument `key` that its reader took but that does
  // not fit the call's other arguments.
  Error wrap(const char* key, const std::string& detail) const;

 private:
  // The value under `key`, or null when it is absent or null.
  const Json* optional(const char* key) const;
  // The value under `key`, or the missing-key error when it is absent.
  Result<Json*> required(const char* key) const;

  const std::string& command_;
  Json& args_;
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

// The answer to an async call made while kMaxAsyncTasks tasks are running, or
// when the system refuses another thread: the call is refused at once rather
// than queued, so that no call ever waits behind others.
inline constexpr const char* kTooManyTasksText = "too many commands running";

// The answer to every call made once the dispatcher has closed (the program
// is quitting).
inline constexpr const char* kDispatcherClosedText = "the program is quitting";

// The compact JSON text of an answer, byte for byte what
// Json::dump(-1, ' ', false, Json::error_handler_t::replace) writes, but
// strings of plain printable ASCII (Base64 bodies of many MiB) are copied in
// bulk instead of being escaped byte by byte.
std::string answer_json_text(const Json& value);
// The same, letting go of each value of the answer once its text is written.
std::string answer_json_text(Json&& value);

class Dispatcher {
 public:
  using Responder = std::function<void(Result<Json>)>;

  // Far above what the page ever has open at once (two transfers, a few
  // dialogs, a run, a cancel), low enough that a page gone wrong cannot
  // exhaust the process's threads.
  static constexpr size_t kMaxAsyncTasks = 64;

  Dispatcher(AppState& state, Host& host, std::vector<CommandEntry> table = program_command_entries(),
             size_t max_async_tasks = kMaxAsyncTasks);
  // Waits for every started task and joins its thread; see close_and_wait for
  // a quit that must not wait without bound.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False when `name` is not exactly (byte for byte) one of the table's names:
  // nothing ran and `respond` was not called. True: `respond` has been called
  // (sync, an async call refused with kTooManyTasksText, or any call after
  // close_and_wait, refused with kDispatcherClosedText) or will be called
  // exactly once by the started task (async), from that task's thread. The
  // arguments are taken over, not copied: pass them with std::move. Each
  // task's thread first gets an alternate signal stack, so that a stack
  // overflow in a body still leaves the crash marker.
  bool dispatch(const std::string& name, Json args, Responder respond);

  // Returns once no started task is running.
  void wait_idle();

  // The quit: from now on every call is refused. Then waits until no started
  // task runs or `bound` has passed, joining the threads of ended tasks.
  // True when none runs. Tasks still running go on and answer as usual; a
  // dispatcher that still has running tasks must not be destroyed until
  // they end (the program keeps it to the end of the process).
  bool close_and_wait(std::chrono::milliseconds bound);

 private:
  struct Task;
  using Threads = std::list<std::thread>;

  void run_task(Task& task, Threads::iterator self);
  // Joins the threads of tasks that have ended; call without mu_ held.
  void join_finished();
  static Result<Json> run_entry(const CommandEntry& entry, AppState& state, Host& host, Json& args);

  AppState& state_;
  Host& host_;
  std::unordered_map<std::string, CommandEntry> table_;
  const size_t max_async_tasks_;

  std::mutex mu_;
  std::condition_variable idle_cv_;
  bool closed_ = false;
  size_t running_ = 0;     // started tasks whose body or answer has not ended
  Threads threads_;        // the threads of running tasks
  std::vector<std::thread> finished_;  // ended tasks, not yet joined
};

}  // namespace brindle
