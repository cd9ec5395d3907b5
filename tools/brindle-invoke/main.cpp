// brindle-invoke: reads a script of JSON lines on standard input and drives
// the program's dispatcher with the real managed state.
//
//   {"id": ANY, "cmd": "NAME", "args": VALUE, "nowait": BOOL}
//   {"await": ANY}        {"await_all": true}
//   {"dialog": "folder" | "save_file", "answer": "PATH" | null}
//   {"sleep_ms": N}
//
// Standard output carries only JSON lines: {"id", "ok"|"err"} per answer,
// {"event", "payload"} per event and {"dialog_shown": {"kind", "title",
// "default_name"}} per dialog that opens, each before the answer of its call.
// Exit 0 at end of input after every started call has answered; exit 2 on a
// line that is not a script object or on a bad option.
//
// Options (tests only): --service-origin URL  --ca-file PEM (extra trusted
// roots for the service's TLS)  --toolbox-deadline-ms N  --cancel-marker-ttl-ms N
// (shorter online request deadline and cancel marker lifetime).
//
// --telemetry runs telemetry start-up at launch (before the first line is
// read) with the main window counted visible; then
//   {"window": "hide" | "show" | "focus" | "blur"}  posts what the shell posts
//   {"exit": N}  runs the exit step (Shutdown, the wait) and ends with code N
// At end of input without {"exit": N} the runner ends without the exit step,
// leaving telemetry's files as a killed program would.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/service_config.h"
#include "common/strict_json.h"
#include "lib/app_state.h"
#include "lib/dispatcher.h"
#include "lib/locale_command.h"
#include "script_host.h"
#include "telemetry/commands.h"
#include "telemetry/handle.h"
#include "telemetry/panic_marker.h"
#include "telemetry/startup.h"
#include "toolbox/toolbox_commands.h"
#include "update_support/task_guard.h"

namespace brindle::invoke {
namespace {

constexpr int kExitScriptError = 2;

// Answered once; awaited any number of times.
struct PendingCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void finish() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

class Runner {
 public:
  Runner(ServiceConfig service, OnlineRequestTimings timings, std::chrono::milliseconds marker_ttl)
      : service_(std::move(service)),
        toolbox_(marker_ttl),
        host_{events_, picker_, taskbar_, &save_dialog_},
        dispatcher_(state_, host_, command_table(timings)) {}

  // Telemetry start-up as the program runs it, the main window counted
  // visible; returns once it has finished (successfully or not).
  void start_telemetry() {
    telemetry_started_ = true;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    telemetry::start_telemetry(
        telemetry_, telemetry::default_telemetry_config(BRINDLE_APP_VERSION, service_.origin, service_.ca_file),
        [](telemetry::TelemetryState& t) { telemetry::send_visibility_change(t, true); },
        [&] {
          std::lock_guard lock(mu);
          done = true;
          cv.notify_all();
        });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  bool telemetry_started() const { return telemetry_started_; }
  void exit_step() { telemetry::run_exit_step(telemetry_, installing_hold_is_set()); }
  // Every call has answered by now; the threads that ran them are joined
  // before the process ends past them with _exit.
  void join_tasks() { dispatcher_.wait_idle(); }

  // Error: the reason the line is refused.
  Status run_line(const Json& line);
  void wait_all() {
    for (auto& [key, calls] : calls_)
      for (auto& c : calls) c->wait();
  }

 private:
  Status call(const Json& line);
  std::vector<CommandEntry> command_table(OnlineRequestTimings timings) {
    std::vector<CommandEntry> all = program_command_entries();
    for (auto& e : toolbox_command_entries(toolbox_, service_, timings)) all.push_back(std::move(e));
    for (auto& e : locale_command_entries(ui_)) all.push_back(std::move(e));
    for (auto& e : telemetry::telemetry_command_entries(telemetry_)) all.push_back(std::move(e));
    return all;
  }

  ServiceConfig service_;
  LineWriter out_;
  ScriptEvents events_{out_};
  ScriptFolderPicker picker_{out_};
  ScriptSaveDialog save_dialog_{out_};
  ScriptTaskbar taskbar_;
  ScriptNativeUi ui_;
  AppState state_;
  ToolboxState toolbox_;
  Host host_;
  telemetry::TelemetryState telemetry_;
  bool telemetry_started_ = false;
  // Calls by the compact text of their id. Declared before the dispatcher so
  // that the dispatcher, which waits for its tasks, goes first.
  std::map<std::string, std::vector<std::shared_ptr<PendingCall>>> calls_;
  Dispatcher dispatcher_;
};

Status Runner::call(const Json& line) {
  const auto cmd = line.find("cmd");
  if (!cmd->is_string()) return err("\"cmd\" must be a string");
  const std::string name = cmd->get<std::string>();
  const Json id = line.contains("id") ? line["id"] : Json(nullptr);
  Json args = line.contains("args") ? line["args"] : Json::object();
  bool nowait = false;
  if (auto it = line.find("nowait"); it != line.end()) {
    if (!it->is_boolean()) return err("\"nowait\" must be a boolean");
    nowait = it->get<bool>();
  }

  auto pending = std::make_shared<PendingCall>();
  calls_[id.dump()].push_back(pending);
  auto answer = [this, id, pending](Result<Json> r) {
    Json out = Json::object();
    out["id"] = id;
    if (r.ok()) {
      out["ok"] = std::move(r.value());
    } else {
      out["err"] = r.error();
    }
    out_.write(std::move(out));
    pending->finish();
  };
  if (!dispatcher_.dispatch(name, std::move(args), answer)) answer(err(command_not_found_text(name)));
  if (!nowait) pending->wait();
  return {};
}

Status Runner::run_line(const Json& line) {
  if (line.contains("cmd")) return call(line);
  if (auto it = line.find("await"); it != line.end()) {
    auto found = calls_.find(it->dump());
    if (found == calls_.end()) {
      std::fprintf(stderr, "brindle-invoke: await %s: no such call\n", it->dump().c_str());
      return {};
    }
    for (auto& c : found->second) c->wait();
    return {};
  }
  if (auto it = line.find("await_all"); it != line.end()) {
    wait_all();
    return {};
  }
  if (auto it = line.find("dialog"); it != line.end()) {
    if (*it != "folder" && *it != "save_file") return err("only \"folder\" and \"save_file\" dialogs can be answered");
    const auto answer = line.find("answer");
    if (answer == line.end() || !(answer->is_null() || answer->is_string()))
      return err("\"answer\" must be a path or null");
    auto value = answer->is_null() ? std::nullopt : std::optional<std::string>(answer->get<std::string>());
    if (*it == "folder") {
      picker_.queue_answer(std::move(value));
    } else {
      save_dialog_.queue_answer(std::move(value));
    }
    return {};
  }
  if (auto it = line.find("sleep_ms"); it != line.end()) {
    if (!it->is_number_unsigned()) return err("\"sleep_ms\" must be a non-negative integer");
    std::this_thread::sleep_for(std::chrono::milliseconds(it->get<uint64_t>()));
    return {};
  }
  if (auto it = line.find("window"); it != line.end()) {
    const std::string what = it->is_string() ? it->get<std::string>() : std::string();
    if (what == "hide" || what == "show") {
      telemetry::send_visibility_change(telemetry_, what == "show");
    } else if (what == "focus" || what == "blur") {
      telemetry::send_foreground_change(telemetry_, what == "focus");
    } else {
      return err("\"window\" must be \"hide\", \"show\", \"focus\" or \"blur\"");
    }
    return {};
  }
  return err("not a call, await, await_all, dialog, sleep_ms, window or exit line");
}

struct Options {
  ServiceConfig service = compiled_service_config();
  OnlineRequestTimings timings;
  std::chrono::milliseconds marker_ttl = ToolboxState::kCancelMarkerTtl;
  bool telemetry = false;
};

std::optional<std::chrono::milliseconds> parse_ms(const std::string& s) {
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::chrono::milliseconds(std::stoll(s));
}

// Error: the reason the command line is refused.
Result<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--telemetry") {
      o.telemetry = true;
      continue;
    }
    if (i + 1 >= argc) return err(opt + " needs a value");
    const std::string value = argv[++i];
    if (opt == "--service-origin") {
      o.service.origin = value;
    } else if (opt == "--ca-file") {
      o.service.ca_file = value;
    } else if (opt == "--toolbox-deadline-ms" || opt == "--cancel-marker-ttl-ms") {
      auto ms = parse_ms(value);
      if (!ms) return err(opt + " needs a number of milliseconds");
      (opt == "--toolbox-deadline-ms" ? o.timings.deadline : o.marker_ttl) = *ms;
    } else {
      return err("unknown option " + opt);
    }
  }
  return o;
}

int run(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "brindle-invoke: %s\n", options.error().c_str());
    return kExitScriptError;
  }
  Runner runner(options->service, options->timings, options->marker_ttl);
  if (options->telemetry) {
    // As the program does on its main thread: the crash marker's handler
    // must find a stack even after an overflow.
    install_crash_signal_stack();
    runner.start_telemetry();
  }
  // Telemetry's worker is detached and never joined: once it runs, the
  // process ends with _exit so that no static destructor races it.
  auto finish = [&runner](int code) {
    runner.join_tasks();
    std::fflush(nullptr);
    if (runner.telemetry_started()) ::_exit(code);
    return code;
  };
  std::string text;
  size_t line_no = 0;
  while (std::getline(std::cin, text)) {
    ++line_no;
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    Result<Json> line = parse_strict_json(text, 128);
    if (line && line->is_object() && line->contains("exit")) {
      const Json& code = (*line)["exit"];
      if (!code.is_number_unsigned() || code.get<uint64_t>() > 255) {
        std::fprintf(stderr, "brindle-invoke: line %zu: \"exit\" must be an integer from 0 to 255\n", line_no);
        runner.wait_all();
        return finish(kExitScriptError);
      }
      runner.wait_all();
      runner.exit_step();
      return finish(static_cast<int>(code.get<uint64_t>()));
    }
    Status st = !line ? Status(err(line.error()))
                : !line->is_object() ? Status(err("not a JSON object"))
                                     : runner.run_line(*line);
    if (!st) {
      std::fprintf(stderr, "brindle-invoke: line %zu: %s\n", line_no, st.error().c_str());
      runner.wait_all();
      return finish(kExitScriptError);
    }
  }
  runner.wait_all();
  return finish(0);
}

}  // namespace
}  // namespace brindle::invoke

int main(int argc, char** argv) {
  // As in the program: a write past a file-size limit fails with EFBIG and
  // is reported, instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  std::ios::sync_with_stdio(false);
  return brindle::invoke::run(argc, argv);
}
