#pragma once
// The history views, computed from the journal files on every call (the
// history database is only imported into, never read for them); what the
// listing takes from a batch whose journals have not changed since an
// earlier call is reused (history_cache.h). Neither loader takes a lock: both
// may run while a batch or undo journal is being appended, and then see its
// half-written last line as a corrupt line.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "engine/analysis.h"
#include "engine/batch_outcome.h"
#include "engine/store/history_import.h"
#include "engine/store/journal_record.h"

namespace brindle {

inline constexpr const char* kHistoryTaskFailed = "历史读取任务失败: ";
inline constexpr const char* kDetailTaskFailed = "详情读取任务失败: ";

struct HistoryRow {
  std::string batch_id;
  std::string root_path;
  uint64_t started_ms = 0;  // creation (birth) time of the journal file
  uint64_t item_count = 0;  // Begin records
  std::string label;        // always empty
};

struct HistoryListing {
  std::vector<HistoryRow> rows;  // newest first
  std::vector<std::string> warnings;
};

// What became of one listed batch, from its journals alone.
struct BatchState {
  std::string batch_id;
  BatchOutcome outcome;
};

struct UndoableItem {
  std::string source;
  std::string target;
  Fingerprint fingerprint;
};

struct BatchDetail {
  std::string batch_id;
  std::string root_path;
  // From the analysis's one reading, which refuses a damaged journal: empty.
  std::vector<uint64_t> corrupt_lines;
  std::vector<UndoableItem> undoable;                        // state renamed, analysis order
  std::vector<std::pair<std::string, std::string>> undone;  // (source, target)
};

class BatchSummaryCache;

// The listing's rows and warnings, and each row's state in the same order,
// from one reading of `folder`; nothing is imported. With a cache, a batch
// whose journals have not changed is taken from it (history_cache.h); the
// answer is the same as without.
struct HistoryScan {
  std::vector<HistoryRow> rows;  // newest first
  std::vector<BatchState> states;
  std::vector<std::string> warnings;
  // The folder's listing, with the status the scan took of each journal it
  // looked at: the import that follows a listing looks at no journal twice.
  std::vector<ListedEntry> listed;
};
Result<HistoryScan> scan_history(const std::filesystem::path& folder, BatchSummaryCache* cache);

// Test seam: called by the commands' scan of a folder (load_history_list,
// load_batch_states) as it starts reading (`leading`), and by an asker that
// found that scan in flight before it waits for its answer (`joined`).
// Process-wide; empty hooks (the default) do nothing.
struct HistoryScanHooks {
  std::function<void()> leading;
  std::function<void()> joined;
};
void set_history_scan_hooks_for_testing(HistoryScanHooks hooks);

// Lists the journal folder (creating it when missing): one row per batch
// journal, warnings for what was skipped, then the import's texts.
Result<HistoryListing> load_history_list();

// One state per row load_history_list gives, in the same order, from the
// same reading of the journals. Reads only: a missing journal folder is an
// empty list, and nothing is imported. Both commands ask one scan of the
// folder: one that finds the other's in flight takes its answer.
Result<std::vector<BatchState>> load_batch_states();

// `batch_id` must already have passed is_usable_batch_id.
Result<BatchDetail> load_batch_detail(const EngineEnv& env, const std::string& batch_id);

// The analysed items of one batch journal (the rest of the analysis dropped).
Result<std::vector<AnalyzedItem>> load_undo_analysis(const EngineEnv& env, const std::filesystem::path& batch_journal);

// root_path of the first BatchBegin, Begin or UndoBatchBegin.
std::optional<std::string> first_root_path(const std::vector<JournalRecord>& records);

Json history_listing_to_json(const HistoryListing& listing);
Json batch_detail_to_json(const BatchDetail& detail);
Json batch_states_to_json(const std::vector<BatchState>& states);

}  // namespace brindle
