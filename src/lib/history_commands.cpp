// rename_recovery, rename_list_history, rename_batch_states,
// rename_batch_detail and rename_interrupted_batch: read-only, no task guard, so they may run beside a
// rename or undo run. They hold no state and run on the platform's own I/O.
#include "engine/history.h"
#include "engine/interrupted_batch.h"
#include "engine/recovery.h"
#include "engine/store/journal_file.h"
#include "engine/undo.h"
#include "lib/blocking.h"
#include "lib/rename_commands.h"

namespace brindle {

// The id check comes before the analysis is started, so an unusable id never reaches it. The
// analysis gets a fresh EngineEnv instead of the application's own, which is why the command takes
// no AppState.
Result<Json> cmd_rename_recovery(const std::string& batch_id) {
  if (!is_usable_batch_id(batch_id)) return err(kInvalidBatchId);
  // The lambda holds batch_id by reference, so run_blocking must not return while the lambda is
  // still running.
  Result<RecoveryReport> report = run_blocking(
      kRecoveryTaskFailed, [&]() -> Result<RecoveryReport> { return run_recovery_analysis(EngineEnv{}, batch_id); });
  if (!report) return std::move(report).take_error();
  return recovery_report_to_json(std::move(*report));
}

Result<Json> cmd_rename_list_history() {
  // Failures here share kHistoryTaskFailed with the batch states and the interrupted batch; only
  // recovery and detail have texts of their own.
  Result<HistoryListing> listing =
      run_blocking(kHistoryTaskFailed, []() -> Result<HistoryListing> { return load_history_list(); });
  if (!listing) return std::move(listing).take_error();
  return history_listing_to_json(*listing);
}

Result<Json> cmd_rename_batch_states() {
  Result<std::vector<BatchState>> states =
      run_blocking(kHistoryTaskFailed, []() -> Result<std::vector<BatchState>> { return load_batch_states(); });
  if (!states) return std::move(states).take_error();
  return batch_states_to_json(*states);
}

Result<Json> cmd_rename_batch_detail(const std::string& batch_id) {
  if (!is_usable_batch_id(batch_id)) return err(kInvalidBatchId);
  Result<BatchDetail> detail = run_blocking(
      kDetailTaskFailed, [&]() -> Result<BatchDetail> { return load_batch_detail(EngineEnv{}, batch_id); });
  if (!detail) return std::move(detail).take_error();
  return batch_detail_to_json(*detail);
}

Result<Json> cmd_rename_interrupted_batch() {
  Result<std::optional<InterruptedBatch>> found =
      run_blocking(kHistoryTaskFailed, []() -> Result<std::optional<InterruptedBatch>> {
        // The folder is looked up inside the task, so its failure comes back through the same
        // Result as a failed search.
        Result<std::filesystem::path> folder = journal_dir();
        if (!folder) return std::move(folder).take_error();
        return find_interrupted_batch(*folder);
      });
  if (!found) return std::move(found).take_error();
  // Finding nothing is a success: the page gets null, and an error only when the search itself
  // failed.
  if (!*found) return Json(nullptr);
  Json o = Json::object();
  o["batch_id"] = (*found)->batch_id;
  o["root_path"] = (*found)->root_path;
  // The key is present only for an interrupted undo run, so its presence tells the two cases
  // apart.
  if (!(*found)->undo_batch_id.empty()) o["undo_batch_id"] = (*found)->undo_batch_id;
  // Also left out when empty, so the object has between two and four keys.
  if (!(*found)->unread.empty()) o["unread"] = (*found)->unread;
  return o;
}

}  // namespace brindle
