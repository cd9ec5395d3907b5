// rename_preview.
#include "engine/plan.h"
#include "engine/plan_texts.h"
#include "lib/blocking.h"
#include "lib/rename_commands.h"
#include "update_support/task_guard.h"

namespace brindle {

Result<Json> cmd_rename_preview(AppState& state, const std::string& token, const std::vector<uint32_t>& selected_ids,
                                const RenameRule& rule) {
  // Held until the return, so a rescan or a rename, which need the same guard, cannot start
  // meanwhile.
  Result<ExclusiveTask> guard = ExclusiveTask::begin(state.task_busy);
  if (!guard) return std::move(guard).take_error();

  ScanRecord scan;
  {
    std::lock_guard<std::mutex> lock(state.scans.mu);
    auto it = state.scans.by_token.find(token);
    if (it == state.scans.by_token.end()) return err(plan_texts::kNoScan);
    // Copied so that the scans lock is free again before the plan is built.
    scan = it->second;
  }

  Result<Plan> built = run_blocking(
      kPreviewTaskFailed, [&] { return build_plan(state.env, scan.root_path, scan.files, selected_ids, rule); });
  if (!built) return std::move(built).take_error();

  // A rescan moves the generation even when it fails: a scan stored at 3 is refused once the
  // counter reads 4.
  if (state.scan_generation.load() != scan.generation) return err(plan_texts::kStaleScan);

  // Copied before the original moves into the store; only the copy gets root_token.
  Plan answer = *built;
  answer.summary.root_token = token;
  {
    std::lock_guard<std::mutex> lock(state.plans.mu);
    // Dropped under the same lock as the insert, so a token has at most one stored plan.
    std::erase_if(state.plans.by_id, [&](const auto& kv) { return kv.second.root_token == token; });
    const std::string id = built->summary.plan_id;
    state.plans.by_id.emplace(id, StoredPlan{token, std::move(*built)});
  }
  return plan_to_json(answer);
}

}  // namespace brindle
