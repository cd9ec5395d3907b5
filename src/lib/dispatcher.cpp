#include "lib/dispatcher.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/json_expect.h"
#include "engine/reading_budget.h"
#include "platform/signal_stack.h"
#include "update_support/install_detection.h"
#include "update_support/task_guard.h"

namespace brindle {
namespace {

// True when every byte is one that the JSON writer copies as it is: 0x20 to
// 0x7F without '"' and '\\'. Eight bytes at a time; each test below is exact
// as a whole-word yes/no.
bool is_plain_ascii(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    if ((w & kHigh) | below_space | has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\'))) return false;
  }
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Where the text of an answer goes: into `out`, or, with none, only counted.
// One walk serves both, so that the text is written into a buffer of its
// exact length: an answer of many MiB is neither copied as its buffer grows
// nor held twice meanwhile.
struct AnswerSink {
  std::string* out = nullptr;
  size_t length = 0;

  void put(char c) {
    ++length;
    if (out != nullptr) *out += c;
  }
  void put(std::string_view text) {
    length += text.size();
    if (out != nullptr) out->append(text);
  }
};

void append_json_text(AnswerSink& sink, const std::string& s) {
  if (is_plain_ascii(s)) {
    sink.put('"');
    sink.put(s);
    sink.put('"');
  } else {
    sink.put(Json(s).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// `J` is const Json, or Json when each value is let go as soon as its text
// is written (so that an answer and its text are not both held whole).
template <class J>
void append_answer(AnswerSink& sink, J& v) {
  constexpr bool kConsume = !std::is_const_v<J>;
  switch (v.type()) {
    case Json::value_t::object: {
      sink.put('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) sink.put(',');
        first = false;
        append_json_text(sink, it.key());
        sink.put(':');
        append_answer(sink, it.value());
        if constexpr (kConsume) it.value() = Json();
      }
      sink.put('}');
      break;
    }
    case Json::value_t::array: {
      sink.put('[');
      bool first = true;
      for (J& e : v) {
        if (!first) sink.put(',');
        first = false;
        append_answer(sink, e);
        if constexpr (kConsume) e = Json();
      }
      sink.put(']');
      break;
    }
    case Json::value_t::string:
      append_json_text(sink, v.template get_ref<const std::string&>());
      break;
    default:
      sink.put(v.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

template <class J>
std::string answer_text(J& value) {
  AnswerSink count;
  append_answer(count, std::as_const(value));
  std::string out;
  out.reserve(count.length);
  AnswerSink write{&out};
  append_answer(write, value);
  return out;
}

}  // namespace

std::string answer_json_text(const Json& value) { return answer_text(value); }

std::string answer_json_text(Json&& value) {
  std::string out = answer_text(value);
  value = Json();
  return out;
}

Error ArgReader::wrap(const char* key, const std::string& detail) const {
  return err(ErrorCode::kInvalidArgument, "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + detail);
}

Result<Json*> ArgReader::required(const char* key) const {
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

struct Dispatcher::Task {
  const CommandEntry* entry;
  Json args;
  Responder respond;
};

Dispatcher::Dispatcher(AppState& state, Host& host, std::vector<CommandEntry> table, size_t max_async_tasks)
    : state_(state), host_(host), max_async_tasks_(std::max<size_t>(max_async_tasks, 1)) {
  for (auto& e : table) {
    std::string name = e.name;
    table_.emplace(std::move(name), std::move(e));
  }
}

Dispatcher::~Dispatcher() { wait_idle(); }

Result<Json> Dispatcher::run_entry(const CommandEntry& entry, AppState& state, Host& host, Json& args) {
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

bool Dispatcher::dispatch(const std::string& name, Json args, Responder respond) {
  const auto it = table_.find(name);
  if (it == table_.end()) return false;
  const CommandEntry& entry = it->second;
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  if (closed) {
    try {
      respond(err(ErrorCode::kBusy, kDispatcherClosedText));
    } catch (...) {
    }
    return true;
  }
  if (entry.mode == CommandMode::kSync) {
    respond(run_entry(entry, state_, host_, args));
    return true;
  }
  join_finished();
  // The task owns the arguments and the responder; the entry lives as long as
  // the dispatcher, which outlives its tasks. Ownership passes to the thread
  // only once it exists, so a refused thread still leaves the responder here.
  auto task = std::make_unique<Task>(Task{&entry, std::move(args), std::move(respond)});
  const char* refusal = kTooManyTasksText;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      refusal = kDispatcherClosedText;
    } else if (running_ < max_async_tasks_) {
      const auto self = threads_.emplace(threads_.end());
      try {
        // The thread cannot reach run_task's final lock before this scope
        // ends, so its own list entry is in place by then.
        *self = std::thread([this, t = task.get(), self] { run_task(*t, self); });
        (void)task.release();  // the thread's now
        ++running_;
        return true;
      } catch (...) {  // the system refused another thread
        threads_.erase(self);
      }
    }
  }
  try {
    task->respond(err(ErrorCode::kBusy, refusal));
  } catch (...) {
  }
  return true;
}

void Dispatcher::run_task(Task& task, Threads::iterator self) {
  install_crash_signal_stack();
  std::unique_ptr<Task> owned(&task);
  Result<Json> answer = run_entry(*owned->entry, state_, host_, owned->args);
  // The arguments (a request body can be many MiB) go before the answer is
  // handed on.
  owned->args = Json();
  try {
    owned->respond(std::move(answer));
  } catch (...) {
    // A responder that throws must not take the process down with it.
  }
  owned.reset();
  give_back_after_large_reading();
  // Last touch of the dispatcher. Its destructor joins this thread (through
  // finished_) before any member goes, so the unlock below is safe.
  std::lock_guard lock(mu_);
  finished_.push_back(std::move(*self));
  threads_.erase(self);
  if (--running_ == 0) idle_cv_.notify_all();
}

void Dispatcher::join_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

bool Dispatcher::close_and_wait(std::chrono::milliseconds bound) {
  bool idle;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    idle = idle_cv_.wait_for(lock, bound, [this] { return running_ == 0; });
  }
  join_finished();
  return idle;
}

void Dispatcher::wait_idle() {
  {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [this] { return running_ == 0; });
  }
  join_finished();
}

}  // namespace brindle
