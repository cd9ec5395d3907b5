#pragma once
// Undo of an executed batch, from the journals alone.
//
// Guarantees: only items that the analysis finds renamed on disk are touched;
// each is re-checked by handle under its new name and renamed back without
// replacing anything, under an undo journal of its own ("<batch>-undo-<uuid>"),
// with UndoBegin on disk before the rename and UndoRenamed, UndoItemDone after
// it. The folder is reached through the path the batch recorded and must
// still have the recorded identity. Cancel is looked at while the analysis
// reads the journals and probes the items, and between the items undone.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "engine/analysis.h"
#include "engine/engine_env.h"

namespace brindle {

inline constexpr const char* kUndoTaskFailed = "撤销任务失败: ";
inline constexpr const char* kInvalidBatchId = "非法批次 id";

// True for a UUID in any standard text form (32 hex digits, hyphenated,
// braced, or behind "urn:uuid:"), or for UUID "-undo-" UUID, split at the
// first "-undo-".
bool is_valid_batch_id(std::string_view text);

// What the rename commands accept as a batch id: is_valid_batch_id, and the
// text is also a plain file-name stem (check_batch_id_syntax), so that no id
// that fails the stem check is ever used to build a path.
bool is_usable_batch_id(std::string_view text);

struct UndoItemResult {
  std::string source;  // the batch's source name, which undo restores
  std::string target;  // the batch's target name, the name the file had
  bool ok = false;
  std::string error;
};

// An undoable item as the caller saw it: its batch source and target names.
struct UndoItemName {
  std::string source;
  std::string target;
};

struct UndoContext {
  std::filesystem::path batch_journal;  // <journal dir>/<batch id>.jsonl
  std::filesystem::path journal_dir;
  std::string batch_id;
  std::optional<std::vector<uint64_t>> only_indexes;  // nullopt: every undoable item
  std::shared_ptr<std::atomic<bool>> cancel;
  EngineEnv env;
  // When given, one per position of only_indexes: the item the caller saw
  // there. The undo runs only while every position still names that item;
  // else it refuses the whole selection (kUndoableListChanged).
  std::optional<std::vector<UndoItemName>> only_names = std::nullopt;
};

// Analyses the batch, picks the selection and runs undo_batch. An empty
// selection writes nothing and gives the empty list; so does a refused one
// (a repeated position, or positions that no longer name the items given).
Result<std::vector<UndoItemResult>> prepare_undo(const UndoContext& ctx);

// The only writer of undo journals.
Result<std::vector<UndoItemResult>> undo_batch(const std::filesystem::path& batch_journal,
                                               const std::vector<AnalyzedItem>& selection,
                                               const std::string& undo_batch_id,
                                               const std::filesystem::path& journal_dir,
                                               const std::atomic<bool>& cancel, const EngineEnv& env);

Json undo_results_to_json(const std::vector<UndoItemResult>& results);

}  // namespace brindle
