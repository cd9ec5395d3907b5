// rename_execute.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/uuid.h"
#include "engine/execute.h"
#include "engine/scan.h"
#include "engine/store/journal_file.h"
#include "lib/blocking.h"
#include "lib/command_texts.h"
#include "lib/rename_commands.h"
#include "update_support/task_guard.h"

namespace brindle {
namespace {

using namespace command_texts;

// The progress channel: unbounded, so the run never waits for the page. The
// forwarder thread emits the events in order and ends once the channel is
// closed and drained.
class ProgressChannel {
 public:
  void send(RenameProgressMessage m) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(m));
    cv_.notify_one();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_one();
  }
  // Blocks for the next message; false once closed and empty.
  bool receive(RenameProgressMessage& out) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RenameProgressMessage> queue_;
  bool closed_ = false;
};

void forward_rename_progress(EventSink& events, const std::string& batch_id, ProgressChannel& channel) {
  RenameProgressMessage m;
  while (channel.receive(m)) {
    try {
      events.emit(kRenameProgressEvent, rename_progress_to_json(batch_id, m));
    } catch (...) {
      // A failed emit is dropped; the run does not depend on the page.
    }
  }
}

}  // namespace

Result<Json> cmd_rename_execute(AppState& state, EventSink& events, const std::string& plan_id) {
  StoredPlan stored;
  {
    std::lock_guard<std::mutex> lock(state.plans.mu);
    auto it = state.plans.by_id.find(plan_id);
    if (it == state.plans.by_id.end()) return err(kNoPlan);
    stored = std::move(it->second);
    state.plans.by_id.erase(it);
  }
  // The plan is consumed from here on, whatever happens.
  Result<std::string> root_path = check_authorized_root(state.env, state.authorized_roots, stored.root_token);
  if (!root_path) return std::move(root_path).take_error();
  if (stored.plan.summary.blocked) return err(kPlanBlocked);
  if (stored.plan.summary.ready == 0) return err(kNothingReady);

  Result<ExclusiveTask> guard = ExclusiveTask::begin(state.task_busy);
  if (!guard) return std::move(guard).take_error();
  state.forget_cancel_before_run();

  Result<std::filesystem::path> folder = journal_dir();
  if (!folder) return std::move(folder).take_error();

  const std::string batch_id = new_uuid_v4();
  ProgressChannel channel;
  ExecuteContext ctx{*folder, *root_path, std::move(stored.plan), batch_id,
                     [&channel](const RenameProgressMessage& m) { channel.send(m); },
                     state.cancel_requested, state.env};

  Result<ExecuteOutcome> outcome = err("");
  {
    // Joined before the answer, so every event of the run reaches the page
    // first; the guard is released after that, last.
    std::jthread forwarder([&] { forward_rename_progress(events, batch_id, channel); });
    outcome = run_blocking(kExecuteTaskFailed, [&]() -> Result<ExecuteOutcome> { return execute_plan(ctx); });
    channel.close();
  }
  if (!outcome) return std::move(outcome).take_error();
  return execute_result_to_json(batch_id, *outcome);
}

}  // namespace brindle
