#include "lib/dispatcher.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "common/json_expect.h"
#include "update_support/install_detection.h"
#include "update_support/task_guard.h"

namespace brindle {
namespace {

template <class T>
Result<T> rewrap(Result<T> r, const std::function<Error(const std::string&)>& wrap) {
  if (r) return r;
  return wrap(r.error());
}

}  // namespace

Error ArgReader::wrap(const char* key, const std::string& detail) const {
  return err(ErrorCode::kInvalidArgument, "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + detail);
}

Result<const Json*> ArgReader::required(const char* key) const {
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  return wrap(key, "command " + command_ + " missing required key " + key);
}

#define BRINDLE_READ(expr)                                    \
  auto v = required(key);                                     \
  if (!v) return std::move(v).take_error();                   \
  auto r = (expr);                                            \
  if (!r) return wrap(key, r.error());                        \
  return std::move(*r)

Result<std::string> ArgReader::text(const char* key) const { BRINDLE_READ(read_json_string(**v)); }
Result<bool> ArgReader::boolean(const char* key) const { BRINDLE_READ(read_json_bool(**v)); }
Result<double> ArgReader::f64(const char* key) const { BRINDLE_READ(read_json_f64(**v)); }
Result<std::vector<uint32_t>> ArgReader::u32_list(const char* key) const { BRINDLE_READ(read_json_u32_seq(**v)); }
Result<RenameRule> ArgReader::rule(const char* key) const { BRINDLE_READ(parse_rename_rule(**v)); }

#undef BRINDLE_READ

Result<std::optional<std::vector<uint64_t>>> ArgReader::optional_u64_list(const char* key) const {
  if (!args_.is_object()) return std::optional<std::vector<uint64_t>>();
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::optional<std::vector<uint64_t>>();
  auto r = read_json_u64_seq(*it);
  if (!r) return wrap(key, r.error());
  return std::optional<std::vector<uint64_t>>(std::move(*r));
}

const Json* ArgReader::optional(const char* key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

#define BRINDLE_READ_OPTIONAL(T, reader)              \
  const Json* v = optional(key);                      \
  if (v == nullptr) return std::optional<T>();        \
  auto r = reader(*v);                                \
  if (!r) return wrap(key, r.error());                \
  return std::optional<T>(std::move(*r))

Result<std::optional<std::string>> ArgReader::optional_text(const char* key) const {
  BRINDLE_READ_OPTIONAL(std::string, read_json_string);
}
Result<std::optional<uint64_t>> ArgReader::optional_u64(const char* key) const {
  BRINDLE_READ_OPTIONAL(uint64_t, read_json_u64);
}
Result<std::optional<uint32_t>> ArgReader::optional_u32(const char* key) const {
  BRINDLE_READ_OPTIONAL(uint32_t, read_json_u32);
}

#undef BRINDLE_READ_OPTIONAL

std::pair<TaskbarProgressState, uint32_t> taskbar_progress_for(double progress) {
  if (progress <= -2.0) return {TaskbarProgressState::kNone, 0};
  if (progress < 0.0) return {TaskbarProgressState::kIndeterminate, 0};
  // Truncation toward zero is intended: 0.29 * 100 is 28.999..., shown as 28.
  return {TaskbarProgressState::kNormal, static_cast<uint32_t>(std::min(progress, 1.0) * 100.0)};
}

Json update_context_json() {
  const UpdateContext c = update_context();
  Json j = Json::object();
  j["kind"] = install_kind_text(c.kind);
  j["exeDir"] = c.exe_dir;
  j["evidence"] = c.evidence;
  j["supported"] = c.supported;
  return j;
}

std::string command_not_found_text(const std::string& name) {
  return kCommandNotFoundPrefix + name + kCommandNotFoundSuffix;
}

std::vector<CommandEntry> shell_command_entries() {
  return {
      {"set_progress", CommandMode::kSync,
       [](CommandCall& c) -> Result<Json> {
         auto p = c.args.f64("progress");
         if (!p) return std::move(p).take_error();
         const auto [state, value] = taskbar_progress_for(*p);
         if (Status st = c.host.taskbar.set_progress(state, value); !st) return std::move(st).take_error();
         return Json(nullptr);
       }},
      {"update_context", CommandMode::kSync, [](CommandCall&) -> Result<Json> { return update_context_json(); }},
      {"update_set_installing", CommandMode::kSync,
       [](CommandCall& c) -> Result<Json> {
         auto v = c.args.boolean("value");
         if (!v) return std::move(v).take_error();
         if (Status st = update_set_installing(*v, c.state.task_busy); !st) return std::move(st).take_error();
         return Json(nullptr);
       }},
  };
}

std::vector<CommandEntry> program_command_entries() {
  std::vector<CommandEntry> all = shell_command_entries();
  for (auto& e : rename_command_entries()) all.push_back(std::move(e));
  return all;
}

Dispatcher::Dispatcher(AppState& state, Host& host, std::vector<CommandEntry> table, size_t workers)
    : state_(state), host_(host) {
  for (auto& e : table) {
    std::string name = e.name;
    table_.emplace(std::move(name), std::move(e));
  }
  workers_.reserve(workers);
  for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) workers_.emplace_back([this] { worker_loop(); });
}

Dispatcher::~Dispatcher() {
  wait_idle();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
}

Result<Json> Dispatcher::run_entry(const CommandEntry& entry, AppState& state, Host& host, const Json& args) {
  // No exception may cross a task edge: an escaping one becomes the answer.
  try {
    const std::string name = entry.name;
    ArgReader reader(name, args);
    CommandCall call{state, host, reader};
    return entry.run(call);
  } catch (const std::exception& e) {
    return err(e.what());
  } catch (...) {
    return err("unknown failure");
  }
}

bool Dispatcher::dispatch(const std::string& name, const Json& args, Responder respond) {
  const auto it = table_.find(name);
  if (it == table_.end()) return false;
  const CommandEntry& entry = it->second;
  if (entry.mode == CommandMode::kSync) {
    respond(run_entry(entry, state_, host_, args));
    return true;
  }
  // The task owns a copy of the arguments and the responder; the entry lives
  // as long as the dispatcher, which outlives its tasks.
  auto task = [this, &entry, args, respond = std::move(respond)]() {
    respond(run_entry(entry, state_, host_, args));
  };
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    ++pending_;
  }
  work_cv_.notify_one();
  return true;
}

void Dispatcher::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return pending_ == 0; });
}

void Dispatcher::worker_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A responder that throws must not take the worker down with it.
    }
    {
      std::lock_guard lock(mu_);
      if (--pending_ == 0) idle_cv_.notify_all();
    }
  }
}

}  // namespace brindle
