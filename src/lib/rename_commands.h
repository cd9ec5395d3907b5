#pragma once
// The bodies of the rename commands. Each runs on a worker thread of the
// dispatcher (never the GUI thread) and may block; rename_cancel is the only
// one that runs inline. Results are the JSON the page receives; errors are the
// texts the page shows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "engine/undo.h"
#include "lib/app_state.h"
#include "lib/host.h"

namespace brindle {

struct RenameRule;

Result<Json> cmd_pick_folder(FolderPicker& picker);
Result<Json> cmd_rename_pick_and_scan(AppState& state, FolderPicker& picker);
Result<Json> cmd_rename_rescan(AppState& state, const std::string& token);
Result<Json> cmd_rename_preview(AppState& state, const std::string& token,
                                const std::vector<uint32_t>& selected_ids, const RenameRule& rule);
Result<Json> cmd_rename_execute(AppState& state, EventSink& events, const std::string& plan_id);
Json cmd_rename_cancel(AppState& state);
// `only_names`, when given, holds the item the caller saw at each position
// of `only_indexes`; the undo refuses when a position no longer names it.
Result<Json> cmd_rename_undo(AppState& state, const std::string& batch_id,
                             const std::optional<std::vector<uint64_t>>& only_indexes,
                             const std::optional<std::vector<UndoItemName>>& only_names = std::nullopt);
Result<Json> cmd_rename_recovery(const std::string& batch_id);
Result<Json> cmd_rename_list_history();
// What became of each batch the listing gives, in its order: an array of
// {batch_id, finished, cancelled, items, renamed, undone, unsettled}, where
// unsettled lists the {source, target} begun and never recorded. Reads
// journals only.
Result<Json> cmd_rename_batch_states();
Result<Json> cmd_rename_batch_detail(const std::string& batch_id);
// The batch's items as its journal alone names them, in the order begun: an
// array of {source, target, step}, step "renamed", "failed" or "begun" (the
// last step the batch journal records). For where the detail and the report
// are refused; reads the batch journal only.
Result<Json> cmd_rename_batch_items(const std::string& batch_id);
// The newest batch when it stopped before its end and may still hold renamed
// files: {batch_id, root_path}; else the newest undo run when it stopped so:
// {batch_id, root_path, undo_batch_id}; or null. Reads journals only.
Result<Json> cmd_rename_interrupted_batch();

}  // namespace brindle
