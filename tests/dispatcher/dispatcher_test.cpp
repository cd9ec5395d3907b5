/*
 * Sends command names with JSON arguments through the dispatcher and judges the answers that come
 * back through a callback. Sync commands answer on the spot, before dispatch returns; async ones
 * run on other threads, so the tests collect their answers through promises, atomics and
 * wait_idle. AppState links the calls: its cancel flag ends a run, its busy mark keeps tasks
 * apart, and a quit leaves the flag raised. The early tests use probe commands and held dialogs to
 * control timing, while the later ones rename real files under a temporary data folder. The
 * mapping of progress values and the writing of answers as text are checked on their own.
 */
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "update_support/task_guard.h"
#include "support/held_dialogs.h"
#include "support/temp_folder.h"

namespace brindle {
namespace {

// Drops what is emitted, since the tests here judge answers and files, not events.
struct NullEvents : EventSink {
  void emit(const std::string&, const Json&) override {}
};
// Fails at once, so a test that needs a folder or an open dialog has to bring its own picker.
struct NoPicker : FolderPicker {
  Result<std::optional<std::string>> pick_folder(const std::string&) override { return err(kDialogChannelClosed); }
};
struct RecordingTaskbar : Taskbar {
  std::vector<std::pair<TaskbarProgressState, uint32_t>> calls;
  std::optional<std::string> refusal;
  Status set_progress(TaskbarProgressState s, uint32_t v) override {
    // Recorded before the refusal is looked at, so a refused call shows up in the list as well.
    calls.emplace_back(s, v);
    if (refusal) return err(*refusal);
    return {};
  }
};

// A table of the shell's commands plus probes for argument reading; none of
// the rename bodies is needed.
std::vector<CommandEntry> test_table(std::atomic<int>* ran = nullptr) {
  auto t = shell_command_entries();
  // The pointer is copied into the handler, so the counter it names must outlive the dispatcher;
  // null means that runs are not counted.
  t.push_back({"probe_sync", CommandMode::kSync, [ran](CommandCall& c) -> Result<Json> {
                 if (ran) ++*ran;
                 // The arguments are read in a fixed order and the first failure ends the call.
                 // That decides which error a caller sees: {"ids":"x"} is answered with the
                 // missing a, not with the wrong type of ids.
                 auto a = c.args.text("a");
                 if (!a) return std::move(a).take_error();
                 auto ids = c.args.u32_list("ids");
                 if (!ids) return std::move(ids).take_error();
                 auto only = c.args.optional_u64_list("only");
                 if (!only) return std::move(only).take_error();
                 Json out = Json::object();
                 out["a"] = *a;
                 out["ids"] = *ids;
                 // A missing list and an explicit null both come back as null, which lets the
                 // argument test see that they are read alike.
                 out["only"] = only->has_value() ? Json(**only) : Json(nullptr);
                 return out;
               }});
  t.push_back({"probe_rule", CommandMode::kAsync, [](CommandCall& c) -> Result<Json> {
                 auto r = c.args.rule("rule");
                 if (!r) return std::move(r).take_error();
                 // Applying the rule makes the parsed fields visible in the answer: prefix "p" and
                 // suffix "s" around "x" give "pxs".
                 return Json(apply_rule(*r, "x", 0));
               }});
  return t;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Turns the callback into a blocking call that serves both modes. The name must be in the
  // dispatcher's table: for an unhandled one nothing sets the promise and the wait would not end.
  Result<Json> call(Dispatcher& d, const std::string& name, const Json& args) {
    std::promise<Result<Json>> p;
    auto f = p.get_future();
    EXPECT_TRUE(d.dispatch(name, args, [&](Result<Json> r) { p.set_value(std::move(r)); }));
    return f.get();
  }

  AppState state_;
  NullEvents events_;
  NoPicker picker_;
  RecordingTaskbar taskbar_;
  // Works on the members above, not on copies: tests read the recorded calls and set a refusal on
  // taskbar_ after the host has been built.
  Host host_{events_, picker_, taskbar_};
};

TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
  std::atomic<int> ran{0};
  Dispatcher d(state_, host_, test_table(&ran));
  bool responded = false;
  // Near misses in case, blanks, length and prefix: a name has to match exactly. The result false
  // tells the caller that the callback will not be used.
  for (const char* name : {"Probe_sync", "probe_sync ", " probe_sync", "probe_syn", "SET_PROGRESS",
                           "plugin:probe_sync", ""}) {
    EXPECT_FALSE(d.dispatch(name, Json::object(), [&](Result<Json>) { responded = true; })) << name;
  }
  // The explicit length of 11 keeps the zero byte after the ten letters. A comparison that stopped
  // at the zero would take this for probe_sync.
  EXPECT_FALSE(d.dispatch(std::string("probe_sync\0", 11), Json::object(), [&](Result<Json>) { responded = true; }));
  EXPECT_FALSE(responded);
  EXPECT_EQ(ran.load(), 0);
  // The name is quoted as it was given, so its trailing blank and the text's own blank make two in
  // a row.
  EXPECT_EQ(command_not_found_text("Probe_sync "), "Command Probe_sync  not found");
}

TEST(CommandTable, NamesAndModes) {
  std::map<std::string, CommandMode> got;
  // Inserting reports false for a name already present. Without that check the map would silently
  // hide a command listed twice.
  for (const auto& e : program_command_entries()) EXPECT_TRUE(got.emplace(e.name, e.mode).second) << e.name;
  using M = CommandMode;
  const std::map<std::string, CommandMode> expected = {
      {"pick_folder", M::kAsync},         {"rename_pick_and_scan", M::kAsync}, {"rename_rescan", M::kAsync},
      {"rename_preview", M::kAsync},      {"rename_execute", M::kAsync},       {"rename_cancel", M::kSync},
      {"rename_undo", M::kAsync},         {"rename_recovery", M::kAsync},      {"rename_list_history", M::kAsync},
      {"rename_batch_detail", M::kAsync}, {"set_progress", M::kSync},          {"update_context", M::kSync},
      {"update_set_installing", M::kSync}, {"rename_interrupted_batch", M::kAsync},
      {"rename_batch_states", M::kAsync}, {"rename_batch_items", M::kAsync},
  };
  EXPECT_EQ(got, expected);
}

TEST_F(DispatcherTest, ArgumentReadingTexts) {
  Dispatcher d(state_, host_, test_table());
  // Wrong kinds and wrong ranges get different texts. 4294967296 is 2^32, one above the largest
  // u32, and -1 lies below zero, so both are an invalid value; 1.5 is an invalid type. An array
  // given in place of the argument object reads as one without the key.
  struct Case {
    const char* cmd;
    const char* args;
    const char* expected;  // error text, or the JSON answer when it starts with '{' or '"'
  } cases[] = {
      {"probe_sync", R"({"a":"t","ids":[1,2]})", R"({"a":"t","ids":[1,2],"only":null})"},
      {"probe_sync", R"({"a":"t","ids":[],"only":null,"extra":5})", R"({"a":"t","ids":[],"only":null})"},
      {"probe_sync", R"({"a":"t","ids":[],"only":[0,18446744073709551615]})",
       R"({"a":"t","ids":[],"only":[0,18446744073709551615]})"},
      {"probe_sync", R"({})", "invalid args `a` for command `probe_sync`: command probe_sync missing required key a"},
      {"probe_sync", R"([])", "invalid args `a` for command `probe_sync`: command probe_sync missing required key a"},
      {"probe_sync", R"({"a":null,"ids":[]})", "invalid args `a` for command `probe_sync`: invalid type: null, expected a string"},
      {"probe_sync", R"({"a":5})", "invalid args `a` for command `probe_sync`: invalid type: integer `5`, expected a string"},
      {"probe_sync", R"({"a":"t"})", "invalid args `ids` for command `probe_sync`: command probe_sync missing required key ids"},
      {"probe_sync", R"({"ids":"x"})", "invalid args `a` for command `probe_sync`: command probe_sync missing required key a"},
      {"probe_sync", R"({"a":"t","ids":"x"})", "invalid args `ids` for command `probe_sync`: invalid type: string \"x\", expected a sequence"},
      {"probe_sync", R"({"a":"t","ids":[1,"x"]})", "invalid args `ids` for command `probe_sync`: invalid type: string \"x\", expected u32"},
      {"probe_sync", R"({"a":"t","ids":[4294967296]})", "invalid args `ids` for command `probe_sync`: invalid value: integer `4294967296`, expected u32"},
      {"probe_sync", R"({"a":"t","ids":[-1]})", "invalid args `ids` for command `probe_sync`: invalid value: integer `-1`, expected u32"},
      {"probe_sync", R"({"a":"t","ids":[1.5]})", "invalid args `ids` for command `probe_sync`: invalid type: floating point `1.5`, expected u32"},
      {"probe_sync", R"({"a":"t","ids":[],"only":"x"})", "invalid args `only` for command `probe_sync`: invalid type: string \"x\", expected a sequence"},
      {"probe_sync", R"({"a":"t","ids":[],"only":[-1]})", "invalid args `only` for command `probe_sync`: invalid value: integer `-1`, expected u64"},
      {"probe_rule", R"({"rule":{"mode":"affix","prefix":"p","suffix":"s"}})", R"("pxs")"},
      {"probe_rule", R"({})", "invalid args `rule` for command `probe_rule`: command probe_rule missing required key rule"},
      {"probe_rule", R"({"rule":{"mode":"AFFIX"}})",
       "invalid args `rule` for command `probe_rule`: unknown variant `AFFIX`, expected one of `affix`, `replace`, `number`, `chain`"},
      {"update_set_installing", R"({"value":"true"})",
       "invalid args `value` for command `update_set_installing`: invalid type: string \"true\", expected a boolean"},
      {"set_progress", R"({})", "invalid args `progress` for command `set_progress`: command set_progress missing required key progress"},
      {"set_progress", R"({"progress":"0.5"})",
       "invalid args `progress` for command `set_progress`: invalid type: string \"0.5\", expected f64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    const Result<Json> r = call(d, c.cmd, Json::parse(c.args));
    // The first character tells the two kinds of expectation apart, which works as long as no
    // error text in the table begins with a brace or a quote.
    if (c.expected[0] == '{' || c.expected[0] == '"') {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->dump(), c.expected);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.expected);
    }
  }
  // The refused set_progress and update_set_installing rows above must fail while their arguments
  // are read, before anything is shown or held.
  EXPECT_TRUE(taskbar_.calls.empty());
  EXPECT_FALSE(installing_hold_is_set());
}

// The names an undo checks its positions against come one pair per position;
// accepted arguments reach the body, which refuses the batch id "x".
TEST_F(DispatcherTest, UndoNamesArePairsOfTextsOnePerPosition) {
  // Built without a table, so the program's own rename_undo runs and its real argument checks are
  // tested.
  Dispatcher d(state_, host_);
  const std::string prefix = "invalid args `onlyNames` for command `rename_undo`: ";
  const std::string per_position = prefix + "expected one pair per position of onlyIndexes";
  const std::string not_a_pair = prefix + "invalid type: sequence, expected a pair of texts [source, target]";
  // A null onlyNames asks for no name check. Once it is a list, onlyIndexes must be a list of the
  // same length: [] beside [] passes, but [] beside null or a missing onlyIndexes is refused.
  const struct {
    const char* args;
    std::string error;
  } cases[] = {
      {R"({"batchId":"x","onlyIndexes":[1,0],"onlyNames":[["a","x"],["b","y"]]})", "非法批次 id"},
      {R"({"batchId":"x","onlyIndexes":[0],"onlyNames":null})", "非法批次 id"},
      {R"({"batchId":"x","onlyIndexes":[],"onlyNames":[]})", "非法批次 id"},
      {R"({"batchId":"x","onlyNames":[["a","x"]]})", per_position},
      {R"({"batchId":"x","onlyIndexes":null,"onlyNames":[]})", per_position},
      {R"({"batchId":"x","onlyIndexes":[0,1],"onlyNames":[["a","x"]]})", per_position},
      {R"({"batchId":"x","onlyIndexes":[0],"onlyNames":"a"})", prefix + "invalid type: string \"a\", expected a sequence"},
      {R"({"batchId":"x","onlyIndexes":[0],"onlyNames":[["a"]]})", not_a_pair},
      {R"({"batchId":"x","onlyIndexes":[0],"onlyNames":[["a","x","y"]]})", not_a_pair},
      {R"({"batchId":"x","onlyIndexes":[0],"onlyNames":[["a",1]]})", not_a_pair},
      {R"({"batchId":"x","onlyIndexes":[0],"onlyNames":[{"source":"a","target":"x"}]})",
       prefix + "invalid type: map, expected a pair of texts [source, target]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result<Json> r = call(d, "rename_undo", Json::parse(c.args));
    ASSERT_FALSE(r.ok()) << r->dump();
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the refused calls may leave the state marked busy, or a later task could not begin.
  EXPECT_FALSE(state_.task_busy.busy);
}

TEST_F(DispatcherTest, ErrorTextsQuoteAtMostTwoHundredCharactersOfAValue) {
  Dispatcher d(state_, host_, test_table());
  // The string constructor can repeat a single byte only, while these units take two to four
  // bytes.
  auto repeat = [](const std::string& unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::string ids_error = "invalid args `ids` for command `probe_sync`: invalid type: string ";
  // The limit counts characters of the value, before escaping. 199 letters and three Chinese
  // characters make 202, so the quote keeps the letters and the first of the three. 250 line
  // breaks are quoted as 200 two-character escapes, and the mark is added only if something was
  // left out.
  struct Case {
    std::string value;
    std::string quoted;  // as it must appear between the quotes
  } cases[] = {
      {std::string(64u << 20, 'x'), std::string(200, 'x') + "…"},  // 64 MiB
      {repeat("é", 300), repeat("é", 200) + "…"},                  // characters, not bytes
      {std::string(199, 'a') + "中文字", std::string(199, 'a') + "中…"},
      {repeat("😀", 200), repeat("😀", 200)},  // exactly 200: whole, no mark
      {repeat("\n", 250), repeat("\\n", 200) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted.substr(0, 20));
    const Result<Json> r = call(d, "probe_sync", Json({{"a", "t"}, {"ids", Json::array({c.value})}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ids_error + "\"" + c.quoted + "\", expected u32");
  }
  // The name of an unknown variant obeys the same limit: of about a million letters 200 are
  // quoted, with the mark inside the backticks.
  const Result<Json> rule = call(d, "probe_rule", Json({{"rule", Json({{"mode", std::string(1u << 20, 'M')}})}}));
  ASSERT_FALSE(rule.ok());
  EXPECT_EQ(rule.error(), "invalid args `rule` for command `probe_rule`: unknown variant `" + std::string(200, 'M') +
                              "…`, expected one of `affix`, `replace`, `number`, `chain`");
}

TEST(TaskbarProgress, Values) {
  using S = TaskbarProgressState;
  // From -2 down the bar is off, between -2 and 0 it is indeterminate, and from 0 up it shows a
  // percentage cut to a whole number and capped at 100. In binary floating point 0.29 * 100 is
  // just under 29 and 0.57 * 100 just under 57, hence 28 and 56.
  struct Case {
    double p;
    S state;
    uint32_t value;
  } cases[] = {
      {-1e300, S::kNone, 0}, {-2.0, S::kNone, 0}, {-1.9999, S::kIndeterminate, 0}, {-0.5, S::kIndeterminate, 0},
      {-1e-300, S::kIndeterminate, 0}, {0.0, S::kNormal, 0}, {0.29, S::kNormal, 28}, {0.57, S::kNormal, 56},
      {0.999, S::kNormal, 99}, {1.0, S::kNormal, 100}, {7.5, S::kNormal, 100}, {1e300, S::kNormal, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p);
    const auto [s, v] = taskbar_progress_for(c.p);
    EXPECT_EQ(s, c.state);
    // The zeros in the rows of the other two states are not compared here.
    if (s == S::kNormal) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST_F(DispatcherTest, SetProgressReachesTaskbar) {
  Dispatcher d(state_, host_, test_table());
  for (const char* args : {R"({"progress":-2})", R"({"progress":-0.5})", R"({"progress":0})", R"({"progress":0.29})",
                           R"({"progress":7.5})"}) {
    const Result<Json> r = call(d, "set_progress", Json::parse(args));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
  }
  using S = TaskbarProgressState;
  const std::vector<std::pair<S, uint32_t>> expected = {
      {S::kNone, 0}, {S::kIndeterminate, 0}, {S::kNormal, 0}, {S::kNormal, 28}, {S::kNormal, 100}};
  // Compares the whole list, so the order and the number of the calls count as well as their
  // values.
  EXPECT_EQ(taskbar_.calls, expected);

  // A refusal by the taskbar becomes the command's own error, with the text passed on unchanged.
  taskbar_.refusal = "window is gone";
  const Result<Json> r = call(d, "set_progress", Json::parse(R"({"progress":0.5})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "window is gone");
}

TEST_F(DispatcherTest, SyncCommandsAnswerBeforeDispatchReturns) {
  Dispatcher d(state_, host_, test_table());
  std::optional<Result<Json>> answer;
  ASSERT_TRUE(d.dispatch("update_context", Json::object(), [&](Result<Json> r) { answer.emplace(std::move(r)); }));
  // Nothing waits between the dispatch and this check, so an answer sent later from another thread
  // would fail it.
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok());
  const Json& j = answer->value();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Compared as a sequence, not a set. The names are not in alphabetical order, so this holds only
  // while the JSON object keeps its keys in the order they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "exeDir", "evidence", "supported"}));
  EXPECT_EQ(j["kind"], "portable");
  EXPECT_EQ(j["supported"], true);
}

TEST_F(DispatcherTest, UpdateSetInstallingTransitions) {
  Dispatcher d(state_, host_, test_table());
  struct Step {
    // The steps depend on each other: the hold taken in the second is still there in the third,
    // which is refused, and is given back in the fourth, so the fifth finds nothing to release.
    bool value;
    const char* error;
  } steps[] = {
      {false, "无安装占有，不能释放"},
      {true, nullptr},
      {true, "已有任务在执行中，不能开始安装更新"},
      {false, nullptr},
      {false, "无安装占有，不能释放"},
  };
  for (const auto& s : steps) {
    const Result<Json> r = call(d, "update_set_installing", Json{{"value", s.value}});
    if (s.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), s.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->is_null());
    }
  }
  // The guard lives to the end of the test, so the state is busy during the call below. The steps
  // before had to end with the hold released, or this begin would be refused.
  auto task = ExclusiveTask::begin(state_.task_busy);
  ASSERT_TRUE(task.ok());
  const Result<Json> r = call(d, "update_set_installing", Json{{"value", true}});
  EXPECT_EQ(r.error(), "已有任务在执行中，不能开始安装更新");
  // installing_hold_is_set takes no state, so the hold lies outside this fixture's state_. A
  // refused request must not leave it set.
  EXPECT_FALSE(installing_hold_is_set());
}

TEST_F(DispatcherTest, AsyncTasksRunConcurrentlyAndWaitIdleWaits) {
  std::promise<void> release;
  // Shared, since three tasks wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::vector<CommandEntry> t = {
      {"slow", CommandMode::kAsync,
       [&](CommandCall&) -> Result<Json> {
         ++started;
         released.wait();
         return Json(1);
       }},
      {"throws", CommandMode::kAsync, [](CommandCall&) -> Result<Json> { throw std::runtime_error("boom"); }},
  };
  // The bound of 4 leaves room for the three slow tasks and the throwing one at the same time;
  // with less room one of them would be refused.
  Dispatcher d(state_, host_, std::move(t), 4);
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.dispatch("slow", Json::object(), [&](Result<Json>) { ++answered; }));
  // dispatch returned although no task could finish yet; all three run at once.
  while (started.load() < 3) std::this_thread::yield();
  // All three tasks are inside their bodies and blocked, so an answer at this point could not have
  // come from a finished task.
  EXPECT_EQ(answered.load(), 0);
  std::string thrown;
  // An exception in a command must become an error answer holding its text; let out of the thread,
  // it would end the process.
  ASSERT_TRUE(d.dispatch("throws", Json::object(), [&](Result<Json> r) { thrown = r.error(); }));
  release.set_value();
  // The answers have to be delivered, not just the bodies finished, when this returns: thrown is a
  // plain string, written by the callback and read below without a lock.
  d.wait_idle();
  EXPECT_EQ(answered.load(), 3);
  EXPECT_EQ(thrown, "boom");
}

using namespace std::chrono_literals;

// What the tests wait for happens at once on an idle machine; the bound only
// keeps a failing run from hanging.
constexpr auto kWait = 30s;

using HeldPicker = brindle::testing::HeldDialogs;

// The real rename_cancel and pick_folder, and a run that stands in for
// rename_execute: it ends at the shared cancel flag, as the engine's run does.
std::vector<CommandEntry> run_table(std::promise<void>& run_started) {
  // The table holds a reference to the promise, which must therefore outlive the dispatcher. A
  // promise can be set once, so probe_run may be dispatched at most once for each promise.
  std::vector<CommandEntry> t;
  for (auto& e : rename_command_entries())
    if (std::string(e.name) == "pick_folder" || std::string(e.name) == "rename_cancel") t.push_back(std::move(e));
  t.push_back({"probe_run", CommandMode::kAsync, [&run_started](CommandCall& c) -> Result<Json> {
                 // Set before the first look at the cancel flag, so a test that waits for it knows
                 // the run is under way when it sends the cancel.
                 run_started.set_value();
                 while (!c.state.cancel_requested->load()) std::this_thread::sleep_for(1ms);
                 return Json("stopped");
               }});
  return t;
}

TEST_F(DispatcherTest, ARunStartsAndIsCancelledWhileEightDialogsAreOpen) {
  HeldPicker picker;
  Host host{events_, picker, taskbar_};
  std::promise<void> run_started;
  std::promise<Result<Json>> run_answer;
  std::atomic<int> dialogs_answered{0};
  // Uses the default bound, which has to admit nine async calls at once: eight dialogs and the
  // run.
  Dispatcher d(state_, host, run_table(run_started));
  // Whatever fails below, every call still ends before the dispatcher goes.
  struct EndAll {
    HeldPicker& picker;
    AppState& state;
    // Locals are destroyed in reverse order, so this runs before the dispatcher's destructor, also
    // when an ASSERT leaves the test early. It covers both kinds of blocked call: open dialogs and
    // a run that polls the flag.
    ~EndAll() {
      picker.release_all();
      state.cancel_requested->store(true);
    }
  } end_all{picker, state_};
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(d.dispatch("pick_folder", Json::object(), [&](Result<Json> r) {
      // A dialog let go without a choice is answered with an empty text, not with an error.
      EXPECT_EQ(r.value(), Json(""));
      ++dialogs_answered;
    }));
  // All eight must be open before the run is dispatched. Otherwise the run could start ahead of
  // them and the test would prove nothing.
  ASSERT_TRUE(picker.wait_open(8, kWait));

  ASSERT_TRUE(d.dispatch("probe_run", Json::object(), [&](Result<Json> r) { run_answer.set_value(std::move(r)); }));
  const bool started = run_started.get_future().wait_for(kWait) == std::future_status::ready;
  EXPECT_TRUE(started) << "the run waited behind the open dialogs";
  // If the run never started, waiting for its answer would only add a second time-out, so the test
  // goes straight to the clean-up.
  if (started) {
    std::optional<Result<Json>> cancelled;
    ASSERT_TRUE(d.dispatch("rename_cancel", Json::object(), [&](Result<Json> r) { cancelled = std::move(r); }));
    ASSERT_TRUE(cancelled.has_value());  // inline: answered before dispatch returned
    EXPECT_TRUE(cancelled->value().is_null());
    // The answer may already be there: a promise keeps its value until the future is fetched.
    auto run = run_answer.get_future();
    ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(run.get().value(), Json("stopped"));
    // Still zero after the run has ended, so neither its start nor its cancel needed a dialog to
    // close first.
    EXPECT_EQ(dialogs_answered.load(), 0);
  }
  // Has to come before wait_idle, which would otherwise wait for dialogs that nobody closes.
  picker.release_all();
  state_.cancel_requested->store(true);
  d.wait_idle();
  EXPECT_EQ(dialogs_answered.load(), 8);
}

TEST_F(DispatcherTest, AsyncCallsBeyondTheBoundAreRefusedNotQueued) {
  HeldPicker picker;
  Host host{events_, picker, taskbar_};
  // run_table needs a promise, but this test does not dispatch probe_run, so it stays unset.
  std::promise<void> unused;
  Dispatcher d(state_, host, run_table(unused), 3);
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(d.dispatch("pick_folder", Json::object(), [&](Result<Json>) { ++answered; }));
  // Makes sure that three tasks are running, and so the bound is reached, before the fourth call
  // is made.
  ASSERT_TRUE(picker.wait_open(3, kWait));

  std::optional<Result<Json>> refused;
  // Dispatch returns true even though the call is refused: the name is known, and the refusal
  // arrives as an answer with the busy code. False is kept for unknown names.
  ASSERT_TRUE(d.dispatch("pick_folder", Json::object(), [&](Result<Json> r) { refused = std::move(r); }));
  ASSERT_TRUE(refused.has_value());  // answered at once, nothing waits
  EXPECT_EQ(refused->error(), "too many commands running");
  EXPECT_EQ(refused->code(), ErrorCode::kBusy);
  // Inline commands never count against the bound.
  std::optional<Result<Json>> cancel;
  ASSERT_TRUE(d.dispatch("rename_cancel", Json::object(), [&](Result<Json> r) { cancel = std::move(r); }));
  ASSERT_TRUE(cancel.has_value() && cancel->ok());

  picker.release_all();
  d.wait_idle();
  EXPECT_EQ(answered.load(), 3);
  // The threads of ended tasks are given back: the bound applies to running ones.
  for (int round = 0; round < 3; ++round) {
    // Three calls fill the bound exactly. If a slot were still taken from an earlier round, one
    // call would be refused and the count would stop at 2.
    std::atomic<int> later{0};
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(d.dispatch("pick_folder", Json::object(), [&](Result<Json> r) { later += r.ok(); }));
    // The rounds must not overlap, and the callbacks write to later, which is gone when the round
    // ends.
    d.wait_idle();
    EXPECT_EQ(later.load(), 3);
  }
}

// The quit: calls are refused from then on, the wait for running tasks is
// bounded, and a task that outlives it still answers.
TEST_F(DispatcherTest, ClosingRefusesCallsAndWaitsABoundedTimeForRunningTasks) {
  HeldPicker picker;
  Host host{events_, picker, taskbar_};
  std::promise<void> unused;
  Dispatcher d(state_, host, run_table(unused));
  struct EndAll {
    HeldPicker& picker;
    ~EndAll() { picker.release_all(); }
  } end_all{picker};
  // Declared before the callback that fills it and kept to the end of the test, because the answer
  // arrives after the first close has given up waiting.
  std::promise<Result<Json>> held;
  ASSERT_TRUE(d.dispatch("pick_folder", Json::object(), [&](Result<Json> r) { held.set_value(std::move(r)); }));
  ASSERT_TRUE(picker.wait_open(1, kWait));

  EXPECT_FALSE(d.close_and_wait(10ms)) << "the open dialog still holds its task";
  // One async and one inline command: once closed, the dispatcher refuses both kinds, although
  // inline commands are exempt from the bound on running tasks.
  for (const char* name : {"pick_folder", "rename_cancel"}) {
    std::optional<Result<Json>> refused;
    ASSERT_TRUE(d.dispatch(name, Json::object(), [&](Result<Json> r) { refused = std::move(r); }));
    ASSERT_TRUE(refused.has_value()) << name << " is answered at once";
    EXPECT_EQ(refused->error(), kDispatcherClosedText) << name;
  }
  // The body of rename_cancel would have raised this flag, so its low state shows that the body
  // was skipped.
  EXPECT_FALSE(state_.cancel_requested->load()) << "a refused call runs nothing";

  picker.release_all();
  auto answer = held.get_future();
  ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(answer.get().ok());
  // Closing again is allowed. It now reports true, because the task that made the first wait run
  // out has ended.
  EXPECT_TRUE(d.close_and_wait(kWait));
}

TEST(AnswerText, SameBytesAsTheJsonLibrary) {
  // A long text whose length is one more than a multiple of eight, so a writer that goes by
  // eight-byte words has a single byte left over.
  const std::string base64(3'000'001, 'Q');
  const std::vector<Json> values = {
      Json(nullptr),
      Json(true),
      Json(-0.0),
      Json(1.5e300),
      Json(18446744073709551615ull),
      Json(""),
      Json("plain text with / and ~ and \x7f"),
      Json("quote \" backslash \\ tab \t nl \n ctl \x01 \x1f"),
      Json("caf\xc3\xa9 \xe4\xb8\xad"),
      Json("broken \xc3 utf-8 \xff"),
      Json::array(),
      Json::object(),
      Json::parse(R"({"b":1,"a":[1,"x",{"k\u0001":null}],"c":{}})"),
      Json({{"request_id", "6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a4b"},
            {"status", 200},
            {"headers", Json({{"content-type", "application/pdf"}})},
            {"body_base64", base64}}),
  };
  for (const Json& v : values) {
    // Compact and without escaping non-ASCII text. The replace handler is needed for the values
    // with broken UTF-8, on which dump would throw by default.
    const std::string expected = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    SCOPED_TRACE(expected.substr(0, 80));
    EXPECT_EQ(answer_json_text(v), expected);
    // The temporary copy selects the overload for a value that may be consumed, and v itself stays
    // whole for comparison. Both ways must give the same text.
    EXPECT_EQ(answer_json_text(Json(v)), expected) << "written while let go";
  }
  // Every single byte inside a longer string, at every place of a word and in the tail.
  for (int b = 0; b < 256; ++b)
    for (size_t at = 0; at < 17; ++at) {
      // Seventeen bytes are two eight-byte words and one more, so the byte visits each place of
      // both words and the tail. From 0x80 up it is broken UTF-8 on its own and takes the
      // replacement path; below 0x20 it must be escaped.
      std::string s(17, 'a');
      s[at] = static_cast<char>(b);
      const Json v(s);
      ASSERT_EQ(answer_json_text(v), v.dump(-1, ' ', false, Json::error_handler_t::replace)) << b << " at " << at;
    }
}


// The quit at once after a run's dispatch, before or while the run's thread
// starts: the run never goes on to its end, whichever side comes first. Real
// folders, real journals, the program's own command table. Repeated, since
// the race lies in the run's first microseconds.
class QuitRightAfterDispatch : public ::testing::Test {
 protected:
  static constexpr int kRounds = 8;
  // The tests tell a stopped run from a finished one by counting: fewer than 120 prefixed files
  // after a rename, or more than none after an undo.
  static constexpr int kFiles = 120;

  // Runs before the test body builds any state or dispatcher, so the program's data goes below the
  // temporary folder. home_ is a member and already exists when this body runs.
  QuitRightAfterDispatch() { ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1); }

  struct FolderAnswer : FolderPicker {
    // To be set before the scan is dispatched, since the dialog answers with whatever it holds at
    // that moment.
    std::string folder;
    Result<std::optional<std::string>> pick_folder(const std::string&) override {
      return std::optional<std::string>(folder);
    }
  };

  // A folder of kFiles files and a stored plan that prefixes each with "q_".
  std::string plan_for(AppState& state, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // Each stream is a temporary that is closed at the end of the statement, so the file is
    // complete before the scan reads the folder.
    for (int i = 0; i < kFiles; ++i) std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << i;
    FolderAnswer picker;
    picker.folder = folder.string();
    Host host{events_, picker, taskbar_};
    // This dispatcher ends with the function. The caller has to pass the same AppState to the one
    // that executes the plan.
    Dispatcher d(state, host);
    const Result<Json> scan = call(d, "rename_pick_and_scan", Json::object());
    EXPECT_TRUE(scan.ok()) << scan.error();
    // An empty id signals the failure to the caller, since an EXPECT alone does not stop the test.
    if (!scan) return "";
    std::vector<uint32_t> ids;
    for (const auto& f : (*scan)["files"]) ids.push_back(f["id"]);
    // The preview takes the token and the file ids from the scan just made, and its answer carries
    // the plan id that rename_execute expects.
    const Result<Json> plan = call(d, "rename_preview",
                                   Json({{"token", (*scan)["root_token"]},
                                         {"selectedIds", ids},
                                         {"rule", {{"mode", "affix"}, {"prefix", "q_"}, {"suffix", ""}}}}));
    EXPECT_TRUE(plan.ok()) << plan.error();
    return plan ? (*plan)["summary"]["plan_id"].get<std::string>() : "";
  }

  static Result<Json> call(Dispatcher& d, const std::string& name, const Json& args) {
    std::promise<Result<Json>> p;
    auto f = p.get_future();
    EXPECT_TRUE(d.dispatch(name, args, [&](Result<Json> r) { p.set_value(std::move(r)); }));
    return f.get();
  }

  // Dispatches the call, then at once quits as the exit step does; the answer.
  Result<Json> call_then_quit(AppState& state, const std::string& name, const Json& args) {
    Host host{events_, picker_, taskbar_};
    Dispatcher d(state, host);
    std::promise<Result<Json>> answer;
    EXPECT_TRUE(d.dispatch(name, args, [&](Result<Json> r) { answer.set_value(std::move(r)); }));
    // Comes before the wait on purpose. The quit raises the flag that the run reads; closing alone
    // refuses new calls but would let the run go on to its end.
    state.request_quit();
    // A true result means that the task has ended and answered, so the get below does not block.
    EXPECT_TRUE(d.close_and_wait(std::chrono::minutes(1)));
    return answer.get_future().get();
  }

  static size_t prefixed(const std::filesystem::path& folder) {
    size_t n = 0;
    // Searching backwards from position 0 matches at the very start only, so a name with "q_"
    // further in is not counted. The comparison adds 1 or 0.
    for (const auto& e : std::filesystem::directory_iterator(folder)) n += e.path().filename().string().rfind("q_", 0) == 0;
    return n;
  }

  brindle::testing::TempFolder home_;
  NullEvents events_;
  NoPicker picker_;
  RecordingTaskbar taskbar_;
};

TEST_F(QuitRightAfterDispatch, StopsTheRenameRun) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new folder and a new state for each round: the flags raised by a quit stay up, so a reused
    // state would stop the next run before its race began.
    const std::filesystem::path folder = home_ / ("run" + std::to_string(round));
    AppState state;
    const std::string plan_id = plan_for(state, folder);
    ASSERT_FALSE(plan_id.empty());
    // Two outcomes are right, depending on how far the run had come when the flag went up, and the
    // checks below accept both.
    const Result<Json> r = call_then_quit(state, "rename_execute", Json({{"planId", plan_id}}));
    // Refused by the all-or-nothing check, or stopped between files with its
    // own cancelled end.
    if (r.ok())
      EXPECT_EQ(r->at(2), Json(true)) << "cancelled: " << r->dump();
    else
      EXPECT_EQ(r.error(), "已取消");
    EXPECT_LT(prefixed(folder), static_cast<size_t>(kFiles)) << "the run went on to its end";
    // The start of a run clears an earlier cancel, so this would fail if that step overwrote the
    // quit's flag.
    EXPECT_TRUE(state.cancel_requested->load()) << "nothing lowers the flag while quitting";
  }
}

TEST_F(QuitRightAfterDispatch, StopsTheUndo) {
  const std::filesystem::path folder = home_ / "undo";
  std::string batch_id;
  {
    // Everything in this block is gone before the rounds start. They get nothing from it but the
    // batch id, so the undo has to find the batch in what was stored on disk.
    AppState state;
    const std::string plan_id = plan_for(state, folder);
    Host host{events_, picker_, taskbar_};
    Dispatcher d(state, host);
    const Result<Json> done = call(d, "rename_execute", Json({{"planId", plan_id}}));
    ASSERT_TRUE(done.ok()) << done.error();
    // The undo needs a complete batch to begin with, so this run is not interrupted and all 120
    // files must carry the prefix.
    ASSERT_EQ(prefixed(folder), static_cast<size_t>(kFiles));
    batch_id = done->at(0).get<std::string>();
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new state, because the last round's quit would still hold its flag up. The folder is kept,
    // so the rounds work on the same files: if one round restored 3 of the 120, the next starts
    // from 117.
    AppState state;
    const size_t before = prefixed(folder);
    const Result<Json> r = call_then_quit(state, "rename_undo", Json({{"batchId", batch_id}}));
    ASSERT_TRUE(r.ok()) << r.error();
    // Unlike the rename, a stopped undo still answers with success, so the stop shows in the size
    // of the list: it must be shorter than the number of files that still had the prefix.
    EXPECT_LT(r->size(), before);
    EXPECT_GT(prefixed(folder), 0u) << "the undo went on to its end";
  }
}

// The batch states are read from the journals alone: the command writes
// nothing, neither into the history database (also where a journal is not yet
// imported) nor into a journal, and makes no file or folder.
using BatchStatesCommand = QuitRightAfterDispatch;

// Every file and folder under `root` with its bytes ("/" for a folder).
std::map<std::string, std::string> tree_bytes(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  // A missing root yields an empty map, since the iterator would throw on it.
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string bytes = "/";
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      // Replaces the folder mark with the file's content, read in binary so that the bytes are
      // exact. An empty file gives an empty string, which still differs from "/".
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    out[e.path().string()] = std::move(bytes);
  }
  return out;
}

TEST_F(BatchStatesCommand, IsReadOnly) {
  const std::filesystem::path data = home_ / "data";
  AppState state;
  {
    Host host{events_, picker_, taskbar_};
    Dispatcher d(state, host);
    // Asked before anything has been stored: the answer is an empty list, not an error, and the
    // data folder must still be missing afterwards.
    const Result<Json> none = call(d, "rename_batch_states", Json::object());
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ(*none, Json::array());
    EXPECT_FALSE(std::filesystem::exists(data)) << "no journal folder is made";
  }
  // Fills the same AppState that the dispatcher below uses, so the plan can be executed there.
  const std::string plan_id = plan_for(state, home_ / "folder");
  ASSERT_FALSE(plan_id.empty());
  std::string batch_id;
  {
    Host host{events_, picker_, taskbar_};
    Dispatcher d(state, host);
    const Result<Json> done = call(d, "rename_execute", Json({{"planId", plan_id}}));
    ASSERT_TRUE(done.ok()) << done.error();
    batch_id = done->at(0).get<std::string>();
  }
  // A journal the history database has not taken in yet.
  std::filesystem::path journals;
  // Looks for the journal by its file name, so the test does not depend on where below the data
  // folder the journals are kept.
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    if (e.path().filename() == batch_id + ".jsonl") journals = e.path().parent_path();
  }
  ASSERT_FALSE(journals.empty());
  const std::string copy_id = "aaaaaaaa-0000-4000-8000-000000000001";
  // Only the file name is new; the content is still that of the first batch.
  std::filesystem::copy_file(journals / (batch_id + ".jsonl"), journals / (copy_id + ".jsonl"));

  // Taken after the executing dispatcher has gone out of scope and the copy has been made, so a
  // difference found later comes from the command under test.
  const std::map<std::string, std::string> before = tree_bytes(data);
  Host host{events_, picker_, taskbar_};
  Dispatcher d(state, host);
  const Result<Json> states = call(d, "rename_batch_states", Json::object());
  ASSERT_TRUE(states.ok()) << states.error();
  // One state for each journal, the copied one included, which shows that the answer does not
  // depend on an import.
  ASSERT_EQ(states->size(), 2u);
  // Compares paths and contents together, so a new file, a removed one and a changed byte would
  // each be noticed.
  EXPECT_EQ(tree_bytes(data), before);
}

}  // namespace
}  // namespace brindle
