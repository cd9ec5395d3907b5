#include "engine/batch_outcome.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/fill_text.h"
#include "engine/analysis.h"
#include "engine/analysis_texts.h"
#include "engine/journal_folder.h"
#include "engine/reading_budget.h"
#include "engine/store/journal_file.h"
#include "engine/store/journal_text.h"

namespace brindle {
namespace {

struct ItemTrack {
  const Fingerprint* fingerprint;  // its first Begin's, in the records tallied
  bool renamed = false;     // Renamed or ItemDone
  bool failed = false;      // ItemFailed
  bool undo_begun = false;  // a matching UndoBegin
  bool undone = false;      // UndoRenamed or UndoItemDone after it
};

// Keyed by views into the records being tallied, which outlive the tally:
// a batch has thousands of items and its lines name each one several times,
// so copying the names into the key would cost more than the lookups.
using ItemKey = std::pair<std::string_view, std::string_view>;

struct ItemKeyHash {
  size_t operator()(const ItemKey& k) const {
    const size_t h = std::hash<std::string_view>{}(k.first);
    return h ^ (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};

using Items = std::unordered_map<ItemKey, ItemTrack, ItemKeyHash>;

ItemTrack* find_item(Items& items, const std::string& source, const std::string& target) {
  auto it = items.find(ItemKey{source, target});
  return it == items.end() ? nullptr : &it->second;
}

// An undo journal counts only when every record is its own and one of them
// opens it for this batch.
bool undo_journal_belongs(const UndoJournal& undo, const std::string& batch_id) {
  bool opened = false;
  for (const JournalRecord& r : undo.records) {
    if (record_batch_id(r) != undo.undo_batch_id) return false;
    if (const auto* b = std::get_if<journal::UndoBatchBegin>(&r)) {
      if (b->original_batch_id != batch_id) return false;
      opened = true;
    }
  }
  return opened;
}

void apply_undo_journal(Items& items, const UndoJournal& undo, const std::string& batch_id) {
  for (const JournalRecord& r : undo.records) {
    if (const auto* b = std::get_if<journal::UndoBegin>(&r)) {
      ItemTrack* item = find_item(items, b->source, b->target);
      if (item != nullptr && b->original_batch_id == batch_id && *item->fingerprint == b->fingerprint)
        item->undo_begun = true;
    } else if (const auto* x = std::get_if<journal::UndoRenamed>(&r)) {
      ItemTrack* item = find_item(items, x->source, x->target);
      if (item != nullptr && item->undo_begun) item->undone = true;
    } else if (const auto* d = std::get_if<journal::UndoItemDone>(&r)) {
      ItemTrack* item = find_item(items, d->source, d->target);
      if (item != nullptr && item->undo_begun && d->original_batch_id == batch_id) item->undone = true;
    }
  }
}

uint64_t reading_charge(const std::filesystem::path& folder, const std::string& name) {
  const std::optional<EntryStat> st = stat_entry(folder, name);
  return st ? std::min(st->size, kMaxJournalBytes) : kMaxJournalBytes;
}

}  // namespace

// The batch journal's records are kept whole: the items are keyed by views
// into them. Only Begins are needed, but erasing the rest would move records
// and so the names those views point into.
struct BatchTally::State {
  std::string batch_id;
  std::vector<JournalRecord> records;
  BatchOutcome out;
  Items items;
  // Each item once, at its first Begin. Elements of the map never move, so
  // these stay valid while it grows.
  std::vector<Items::value_type*> begin_order;
};

BatchTally::BatchTally(std::string batch_id, std::vector<JournalRecord> batch_records)
    : state_(std::make_unique<State>()) {
  State& st = *state_;
  st.batch_id = std::move(batch_id);
  st.records = std::move(batch_records);
  BatchOutcome& out = st.out;
  Items& items = st.items;
  // A batch journal holds about three lines an item.
  items.reserve(st.records.size() / 3 + 1);
  for (const JournalRecord& r : st.records) {
    if (record_batch_id(r) != st.batch_id) continue;
    if (const auto* b = std::get_if<journal::Begin>(&r)) {
      ++out.items;
      const auto [at, added] = items.try_emplace(ItemKey{b->source, b->target}, ItemTrack{&b->fingerprint});
      if (added) st.begin_order.push_back(&*at);
    } else if (const auto* x = std::get_if<journal::Renamed>(&r)) {
      if (ItemTrack* item = find_item(items, x->source, x->target)) item->renamed = true;
    } else if (const auto* x = std::get_if<journal::ItemDone>(&r)) {
      if (ItemTrack* item = find_item(items, x->source, x->target)) item->renamed = true;
    } else if (const auto* f = std::get_if<journal::ItemFailed>(&r)) {
      if (ItemTrack* item = find_item(items, f->source, f->target)) item->failed = true;
    } else if (const auto* d = std::get_if<journal::BatchDone>(&r)) {
      out.finished = true;
      out.cancelled = out.cancelled || d->cancelled;
    }
  }
}

BatchTally::BatchTally(BatchTally&&) noexcept = default;
BatchTally::~BatchTally() = default;

void BatchTally::fold(const UndoJournal& undo) {
  if (undo_journal_belongs(undo, state_->batch_id)) apply_undo_journal(state_->items, undo, state_->batch_id);
}

void BatchTally::passed_over(UnreadJournal unread) { state_->out.unread.push_back(std::move(unread)); }

BatchOutcome BatchTally::outcome() && {
  State& st = *state_;
  BatchOutcome out = std::move(st.out);
  for (const Items::value_type* at : st.begin_order) {
    const ItemTrack& item = at->second;
    if (item.undone) {
      ++out.renamed;
      ++out.undone;
    } else if (item.renamed) {
      ++out.renamed;
    } else if (!item.failed) {
      out.unsettled.push_back(UnsettledItem{std::string(at->first.first), std::string(at->first.second)});
    }
  }
  state_.reset();
  return out;
}

bool wholly_undone(const BatchOutcome& o) { return o.known() && o.undone > 0 && o.undone == o.renamed; }

void fold_undo_journals_of(const std::filesystem::path& folder, const std::vector<std::string>& names,
                           const std::string& batch_id, BatchTally& tally) {
  for (const std::string& name : names) {
    const std::optional<std::string_view> stem = listed_journal_stem(name);
    if (!stem || !is_undo_journal_of(*stem, batch_id)) continue;
    const JournalReadingHold held(undo_journal_budget(), reading_charge(folder, name));
    Result<ParsedJournal> parsed = read_journal_settled(folder / name);
    if (!parsed) {
      tally.passed_over(UnreadJournal{std::string(*stem), parsed.error(), journal_refusal(parsed.code(), parsed.error())});
      continue;
    }
    tally.fold(UndoJournal{std::string(*stem), std::move(parsed->records)});
  }
}

BatchOutcome tally_batch_outcome(const std::string& batch_id, const std::vector<JournalRecord>& batch_records,
                                 const std::vector<UndoJournal>& undo_journals) {
  BatchTally tally(batch_id, batch_records);
  for (const UndoJournal& undo : undo_journals) tally.fold(undo);
  return std::move(tally).outcome();
}

Result<BatchOutcome> read_batch_outcome(const std::filesystem::path& folder, const std::vector<std::string>& names,
                                        const std::string& batch_id) {
  Result<ParsedJournal> parsed = read_journal_settled(folder / journal_file_name(batch_id));
  if (!parsed) return std::move(parsed).take_error();
  if (!parsed->corrupt_lines.empty())
    return err(fill_text(analysis_texts::kDamagedLines, format_line_list(parsed->corrupt_lines)));
  BatchTally tally(batch_id, std::move(parsed->records));
  fold_undo_journals_of(folder, names, batch_id, tally);
  return std::move(tally).outcome();
}

}  // namespace brindle
