#pragma once
// The read-only judge of one batch: its batch journal, every undo journal
// written for it, and what the disk holds under each item's two names.
//
// Guarantees: the analysis writes nothing (no journal line, no history row,
// no file) and takes no lock. Any inconsistency in the journals refuses the
// whole batch with one text and no partial result; once the journals are
// accepted, a problem with one item on disk only makes that item Manual.
// Undo renames nothing the analysis did not find in state Renamed.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/engine_env.h"
#include "engine/store/journal_record.h"

namespace brindle {

enum class ItemStateKind { kRenamed, kNotStarted, kUndone, kManual };

struct ItemState {
  ItemStateKind kind = ItemStateKind::kNotStarted;
  std::string reason;  // only for kManual

  static ItemState manual(std::string why) { return {ItemStateKind::kManual, std::move(why)}; }
  friend bool operator==(const ItemState&, const ItemState&) = default;
};

// "renamed", "not_started", "undone", "manual".
std::string_view item_state_name(ItemStateKind kind);

struct AnalyzedItem {
  std::string source;
  std::string target;
  // What the item's Begin record holds; zero/empty for an orphan failure.
  Fingerprint fingerprint;
  ItemState state;
};

struct BatchAnalysis {
  std::string batch_id;   // stem of the batch journal's file name
  std::string root_path;  // of the first BatchBegin or Begin; empty when none
  // Begin items in journal order, then the failures that never had a Begin.
  std::vector<AnalyzedItem> items;
  std::vector<uint64_t> corrupt_lines;  // always empty: damaged journals are refused
  bool finished = false;                // a BatchDone record exists
};

// Analyses "<journal dir>/<batch id>.jsonl" and the undo journals beside it.
// Each journal is read once, line by line: of the batch journal only its
// Begins' names and marks are kept, drawn from the batch journals' budget
// (reading_budget.h) while they are; each undo journal is let go before the
// next is read. The items are probed on up to env.probe_width() threads
// (one on a spinning disk), joined before the return; the result is the
// same as probing them one after another. When `cancel` is raised
// (stop_requested) while a journal is read or items are probed, the
// analysis fails with code kCancelled: a reading stops before its next
// line, the probes under way end within one block of their hash and no
// other begins. Null means nothing stops it.
Result<BatchAnalysis> analyze_batch_journal(const EngineEnv& env, const std::filesystem::path& journal_path,
                                            const std::atomic<bool>* cancel = nullptr);

// A name read from a journal must be one plain entry of the folder: not
// empty, not "." or "..", no '/', '\' or ':', no control character.
// Error: "日志中名称非法（含路径成分）: {}，拒绝解析" with the quoted name.
Status check_journal_item_name(std::string_view name);

// The name between double quotes, with \" \\ \t \r \n \0 and \u{hex} for
// other control characters; everything else as it is.
std::string quote_journal_name(std::string_view name);

// Compares two root paths component by component, so that a trailing or
// doubled separator (or a "." component) makes no difference.
bool same_root_path(std::string_view a, std::string_view b);

}  // namespace brindle
