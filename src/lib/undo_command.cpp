// rename_undo.
#include "engine/store/journal_file.h"
#include "engine/undo.h"
#include "lib/blocking.h"
#include "lib/rename_commands.h"
#include "update_support/task_guard.h"

namespace brindle {

Result<Json> cmd_rename_undo(AppState& state, const std::string& batch_id,
                             const std::optional<std::vector<uint64_t>>& only_indexes,
                             const std::optional<std::vector<UndoItemName>>& only_names) {
  // Checked before the id becomes part of a file name below, and before the guard, so a bad id
  // gets the same answer while another task runs.
  if (!is_usable_batch_id(batch_id)) return err(kInvalidBatchId);
  Result<ExclusiveTask> guard = ExclusiveTask::begin(state.task_busy);
  if (!guard) return std::move(guard).take_error();
  // Done only once the guard is held: a refused undo must not wipe a cancel meant for the run in
  // progress.
  state.forget_cancel_before_run();

  Result<std::filesystem::path> folder = journal_dir();
  if (!folder) return std::move(folder).take_error();
  const UndoContext ctx{*folder / journal_file_name(batch_id), *folder, batch_id, only_indexes, state.cancel_requested,
                        state.env, only_names};
  Result<std::vector<UndoItemResult>> results =
      run_blocking(kUndoTaskFailed, [&]() -> Result<std::vector<UndoItemResult>> { return prepare_undo(ctx); });
  // An error here refuses the undo as a whole; outcomes of single items travel in the results.
  if (!results) return std::move(results).take_error();
  return undo_results_to_json(*results);
}

}  // namespace brindle
