// pick_folder, rename_pick_and_scan and rename_rescan.
#include "common/uuid.h"
#include "engine/scan.h"
#include "lib/blocking.h"
#include "lib/rename_commands.h"
#include "update_support/locale.h"
#include "update_support/task_guard.h"

namespace brindle {

namespace {

// Stores the scan only if the folder is still the authorised one after the
// scan finished; the scans lock is held across that check (order: scans,
// then authorized_roots).
Status store_scan(AppState& state, const std::string& token, std::vector<ScanEntry> entries, uint64_t generation) {
  std::lock_guard<std::mutex> lock(state.scans.mu);
  Result<std::string> path = check_authorized_root(state.env, state.authorized_roots, token);
  if (!path) return std::move(path).take_error();
  state.scans.by_token[token] = ScanRecord{std::move(*path), std::move(entries), generation};
  return ok_status();
}

void forget_all_folders(AppState& state) {
  {
    std::lock_guard<std::mutex> lock(state.authorized_roots.mu);
    state.authorized_roots.by_token.clear();
  }
  {
    std::lock_guard<std::mutex> lock(state.scans.mu);
    state.scans.by_token.clear();
  }
  std::lock_guard<std::mutex> lock(state.plans.mu);
  state.plans.by_id.clear();
}

}  // namespace

Result<Json> cmd_pick_folder(FolderPicker& picker) {
  Result<std::optional<std::string>> picked = picker.pick_folder(folder_dialog_title());
  if (!picked) return std::move(picked).take_error();
  if (!picked->has_value()) return Json("");
  return Json(**picked);
}

Result<Json> cmd_rename_pick_and_scan(AppState& state, FolderPicker& picker) {
  Result<ExclusiveTask> guard = ExclusiveTask::begin(state.task_busy);
  if (!guard) return std::move(guard).take_error();

  Result<std::optional<std::string>> picked = picker.pick_folder(folder_dialog_title());
  if (!picked) return std::move(picked).take_error();
  if (!picked->has_value()) return Json(nullptr);

  // A folder was chosen: whatever happens next, the earlier one is forgotten.
  forget_all_folders(state);

  Result<AuthorizedRoot> root = check_chosen_folder(state.env, **picked);
  if (!root) return std::move(root).take_error();

  const std::string token = new_uuid_v4();
  {
    std::lock_guard<std::mutex> lock(state.authorized_roots.mu);
    state.authorized_roots.by_token.emplace(token, std::move(*root));
  }

  Result<std::string> path = check_authorized_root(state.env, state.authorized_roots, token);
  if (!path) return std::move(path).take_error();

  Result<ScanOutcome> scanned = run_blocking(kScanTaskFailed, [&] { return run_scan_task(state.env, *path); });
  if (!scanned) return std::move(scanned).take_error();

  const uint64_t generation = state.scan_generation.load();
  if (Status stored = store_scan(state, token, std::move(scanned->entries), generation); !stored) {
    return std::move(stored).take_error();
  }
  scanned->result.root_token = token;
  return scan_result_to_json(scanned->result);
}

Result<Json> cmd_rename_rescan(AppState& state, const std::string& token) {
  Result<ExclusiveTask> guard = ExclusiveTask::begin(state.task_busy);
  if (!guard) return std::move(guard).take_error();

  remove_plans_of_token(state.plans, token);
  // Moves even when the token is unknown or the rescan fails, so that the
  // previous scan of the token can no longer be previewed.
  const uint64_t generation = state.scan_generation.fetch_add(1) + 1;

  Result<std::string> path = check_authorized_root(state.env, state.authorized_roots, token);
  if (!path) return std::move(path).take_error();

  Result<ScanOutcome> scanned = run_blocking(kScanTaskFailed, [&] { return run_scan_task(state.env, *path); });
  if (!scanned) return std::move(scanned).take_error();

  if (Status stored = store_scan(state, token, std::move(scanned->entries), generation); !stored) {
    return std::move(stored).take_error();
  }
  scanned->result.root_token = token;
  return scan_result_to_json(scanned->result);
}

}  // namespace brindle
