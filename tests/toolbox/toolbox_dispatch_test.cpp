// The toolbox commands through the real dispatcher while other calls hold
// their threads: dialogs the user leaves open and transfers to a service that
// never answers must not keep a cancel from running.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "common/base64.h"
#include "lib/dispatcher.h"
#include "support/https_service/https_service.h"
#include "toolbox/toolbox_commands.h"
#include "support/held_dialogs.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using testing::HttpsService;
using testing::Reply;

// What the test waits for happens at once on an idle machine; the bound only
// keeps a failing run from hanging. It stays far below the transfers'
// deadline, so an answer within it comes from the cancel, never the deadline.
constexpr auto kWait = 30s;

using brindle::testing::HeldDialogs;

struct NullEvents : EventSink {
  void emit(const std::string&, const Json&) override {}
};
struct NullTaskbar : Taskbar {
  Status set_progress(TaskbarProgressState, uint32_t) override { return {}; }
};

// The program's commands and the toolbox's over dialogs the user leaves open.
struct HeldDialogsHost {
  HeldDialogs dialogs;
  NullEvents events;
  NullTaskbar taskbar;
  Host host{events, dialogs, taskbar, &dialogs};
  AppState app;

  static std::vector<CommandEntry> table(ToolboxState& toolbox, const ServiceConfig& service,
                                         OnlineRequestTimings timings = {}) {
    std::vector<CommandEntry> t = program_command_entries();
    for (auto& e : toolbox_command_entries(toolbox, service, timings)) t.push_back(std::move(e));
    return t;
  }
};

// Answered once, from the task's thread.
struct Answer {
  std::promise<Result<Json>> promise;
  std::future<Result<Json>> future = promise.get_future();
  Dispatcher::Responder responder() {
    return [this](Result<Json> r) { promise.set_value(std::move(r)); };
  }
  bool ready_within(std::chrono::milliseconds d) { return future.wait_for(d) == std::future_status::ready; }
};

TEST(ToolboxDispatch, CancelIsAnsweredAtOnceWhileDialogsAndTransfersHoldTheirThreads) {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  HttpsService svc;
  Reply silent;
  silent.never_answer = true;
  svc.route("GET", "/api/health", silent);
  const ServiceConfig service{svc.origin(), svc.ca_file()};
  ToolboxState toolbox;
  // An uncancelled transfer would wait for this long.
  const OnlineRequestTimings timings{4 * kWait, 30ms};

  HeldDialogsHost held;
  HeldDialogs& dialogs = held.dialogs;
  const char* ids[] = {"6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a41", "6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a42"};
  // Declared before the dispatcher, which waits for every task that answers them.
  std::vector<std::unique_ptr<Answer>> dialog_answers;
  Answer transfers[2], cancel, second;
  Dispatcher d(held.app, held.host, HeldDialogsHost::table(toolbox, service, timings));
  // Whatever fails below, every call still ends before the dispatcher goes.
  struct EndAll {
    HeldDialogs& dialogs;
    ToolboxState& toolbox;
    const char* const* ids;
    ~EndAll() {
      dialogs.release_all();
      for (int i = 0; i < 2; ++i) toolbox.cancel(*parse_request_id(ids[i]));
    }
  } end_all{dialogs, toolbox, ids};

  const Json file = Json({{"file", Json({{"name", "out.pdf"}, {"body_base64", encode_base64("pdf")}})}});
  for (int i = 0; i < 8; ++i) {
    dialog_answers.push_back(std::make_unique<Answer>());
    ASSERT_TRUE(i % 2 == 0 ? d.dispatch("pick_folder", Json::object(), dialog_answers.back()->responder())
                           : d.dispatch("toolbox_save_output", file, dialog_answers.back()->responder()));
  }
  ASSERT_TRUE(dialogs.wait_open(8, kWait));

  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(d.dispatch("toolbox_online_request",
                           Json({{"request", Json({{"request_id", ids[i]}, {"path", "/api/health"}})}}),
                           transfers[i].responder()));
  // Both transfers run: the service has both requests and answers neither.
  EXPECT_TRUE(svc.wait_for_requests(2, kWait)) << "the transfers waited behind the dialogs";

  ASSERT_TRUE(d.dispatch("toolbox_online_cancel", Json({{"requestId", ids[0]}}), cancel.responder()));
  ASSERT_TRUE(cancel.ready_within(kWait)) << "the cancel waited behind other calls";
  EXPECT_TRUE(cancel.future.get().value().is_null());
  ASSERT_TRUE(transfers[0].ready_within(kWait));
  EXPECT_EQ(transfers[0].future.get().error(), "request cancelled");
  EXPECT_FALSE(transfers[1].ready_within(0ms));  // only the cancelled one ended

  ASSERT_TRUE(d.dispatch("toolbox_online_cancel", Json({{"requestId", ids[1]}}), second.responder()));
  ASSERT_TRUE(transfers[1].ready_within(kWait));
  EXPECT_EQ(transfers[1].future.get().error(), "request cancelled");
  for (auto& a : dialog_answers) EXPECT_FALSE(a->ready_within(0ms));

  dialogs.release_all();
  d.wait_idle();
  EXPECT_EQ(toolbox.in_flight(), 0u);
  EXPECT_EQ(toolbox.active_count(), 0u);
}

// Every async slot is taken by a dialog the user left open: a cancel is
// still answered, and its marker recorded, instead of being refused.
TEST(ToolboxDispatch, CancelIsNeverRefusedWhenEveryCommandSlotIsTaken) {
  ToolboxState toolbox;
  HeldDialogsHost held;
  HeldDialogs& dialogs = held.dialogs;
  std::vector<std::unique_ptr<Answer>> dialog_answers;
  Answer refused, cancel;
  Dispatcher d(held.app, held.host, HeldDialogsHost::table(toolbox, ServiceConfig{}));
  struct EndAll {
    HeldDialogs& dialogs;
    ~EndAll() { dialogs.release_all(); }
  } end_all{dialogs};

  for (size_t i = 0; i < Dispatcher::kMaxAsyncTasks; ++i) {
    dialog_answers.push_back(std::make_unique<Answer>());
    ASSERT_TRUE(d.dispatch("pick_folder", Json::object(), dialog_answers.back()->responder()));
  }
  ASSERT_TRUE(dialogs.wait_open(Dispatcher::kMaxAsyncTasks, kWait));
  ASSERT_TRUE(d.dispatch("pick_folder", Json::object(), refused.responder()));
  ASSERT_TRUE(refused.ready_within(0ms));
  EXPECT_EQ(refused.future.get().error(), kTooManyTasksText) << "the bound is reached";

  const char* id = "6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a43";
  ASSERT_TRUE(d.dispatch("toolbox_online_cancel", Json({{"requestId", id}}), cancel.responder()));
  ASSERT_TRUE(cancel.ready_within(0ms)) << "answered before dispatch returned";
  const Result<Json> answer = cancel.future.get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer.value().is_null());
  EXPECT_TRUE(toolbox.is_cancelled(*parse_request_id(id)));

  dialogs.release_all();
  d.wait_idle();
}

}  // namespace
}  // namespace brindle
