/*
 * Boils a batch's journals down to counts and a list of items whose fate is open. Records of the
 * batch journal go first through add(), which opens one track per source and target pair. Undo
 * journals follow through fold(), which can only mark tracks that already exist, so one folded too
 * early would lose its evidence. outcome() then turns each track's flags into a verdict and ends
 * the tally. The free functions at the end drive this sequence, from records in memory or from the
 * journal folder.
 */
#include "engine/batch_outcome.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/fill_text.h"
#include "engine/analysis.h"
#include "engine/analysis_texts.h"
#include "engine/item_names.h"
#include "engine/journal_folder.h"
#include "engine/reading_budget.h"
#include "engine/store/journal_file.h"
#include "engine/store/journal_text.h"

namespace brindle {
namespace {

// The flags are evidence and only go from false to true. outcome() weighs them at the end, so an
// item with both a failure and a rename counts as renamed.
struct ItemTrack {
  std::string source;
  std::string target;
  Fingerprint fingerprint;  // its first Begin's
  bool renamed = false;     // Renamed or ItemDone
  bool failed = false;      // ItemFailed
  bool undo_begun = false;  // a matching UndoBegin
  bool undone = false;      // UndoRenamed or UndoItemDone after it
};

// The items in the order of their first Begin, in a deque, which never
// moves an element as it grows: the index is keyed by views into their
// names.
struct Items {
  std::deque<ItemTrack> tracks;
  std::unordered_map<ItemNames, size_t, ItemNamesHash> index;
};

// Null when no Begin named this pair. The pointer stays valid when later Begins add tracks.
ItemTrack* find_item(Items& items, const std::string& source, const std::string& target) {
  auto it = items.index.find(ItemNames{source, target});
  return it == items.index.end() ? nullptr : &items.tracks[it->second];
}

// An undo journal counts only when every record is its own and one of them
// opens it for this batch.
bool undo_journal_belongs(const UndoJournal& undo, const std::string& batch_id) {
  // Stays false for a journal without records. The whole journal is checked before any of it is
  // applied, so a foreign record at its end leaves no track half marked.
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
      // Equal names are not enough: the fingerprint must also be that of the item's first Begin,
      // or this record confirms nothing.
      if (item != nullptr && b->original_batch_id == batch_id && item->fingerprint == b->fingerprint)
        item->undo_begun = true;
    } else if (const auto* x = std::get_if<journal::UndoRenamed>(&r)) {
      ItemTrack* item = find_item(items, x->source, x->target);
      // No batch comparison is needed here, since the UndoBegin that set undo_begun passed one.
      if (item != nullptr && item->undo_begun) item->undone = true;
    } else if (const auto* d = std::get_if<journal::UndoItemDone>(&r)) {
      ItemTrack* item = find_item(items, d->source, d->target);
      if (item != nullptr && item->undo_begun && d->original_batch_id == batch_id) item->undone = true;
    }
  }
}

}  // namespace

// What is kept of the batch journal is one track per item: the records are
// let go as they are tallied.
struct BatchTally::State {
  std::string batch_id;
  BatchOutcome out;
  Items items;
};

BatchTally::BatchTally(std::string batch_id) : state_(std::make_unique<State>()) {
  state_->batch_id = std::move(batch_id);
}

BatchTally::BatchTally(std::string batch_id, std::vector<JournalRecord> batch_records)
    : BatchTally(std::move(batch_id)) {
  for (JournalRecord& r : batch_records) add(std::move(r));
}

void BatchTally::add(JournalRecord&& r) {
  State& st = *state_;
  if (record_batch_id(r) != st.batch_id) return;
  BatchOutcome& out = st.out;
  Items& items = st.items;
  if (auto* b = std::get_if<journal::Begin>(&r)) {
    // Counted before the duplicate check: two Begins for the same pair give items 2 but a single
    // track, which keeps the first fingerprint.
    ++out.items;
    if (find_item(items, b->source, b->target) != nullptr) return;
    const ItemTrack& t = items.tracks.emplace_back(ItemTrack{std::move(b->source), std::move(b->target), b->fingerprint});
    // The key views the track's own strings, not the record's, which were moved from and die with
    // the record.
    items.index.emplace(ItemNames{t.source, t.target}, items.tracks.size() - 1);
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

// Defaulted here rather than in the header because unique_ptr needs the complete State to destroy
// it.
BatchTally::BatchTally(BatchTally&&) noexcept = default;
BatchTally::~BatchTally() = default;

void BatchTally::fold(const UndoJournal& undo) {
  if (undo_journal_belongs(undo, state_->batch_id)) apply_undo_journal(state_->items, undo, state_->batch_id);
}

void BatchTally::passed_over(UnreadJournal unread) { state_->out.unread.push_back(std::move(unread)); }

BatchOutcome BatchTally::outcome() && {
  State& st = *state_;
  BatchOutcome out = std::move(st.out);
  for (ItemTrack& item : st.items.tracks) {
    // Undone is asked first because an undo also proves the rename. Four items, one undone without
    // a Renamed record, one renamed, one failed and one only begun, give renamed 2, undone 1 and
    // one unsettled; the failed one is in no count but items.
    if (item.undone) {
      ++out.renamed;
      ++out.undone;
    } else if (item.renamed) {
      ++out.renamed;
    } else if (!item.failed) {
      out.unsettled.push_back(UnsettledItem{std::move(item.source), std::move(item.target)});
    }
  }
  // The tally is spent from here on: add(), fold() and passed_over() would dereference a null
  // state.
  state_.reset();
  return out;
}

// The test for more than zero keeps a batch that renamed nothing, 0 of 0, from passing as undone.
bool wholly_undone(const BatchOutcome& o) { return o.known() && o.undone > 0 && o.undone == o.renamed; }

void fold_undo_journals_of(const std::filesystem::path& folder, const std::vector<std::string>& names,
                           const std::string& batch_id, BatchTally& tally) {
  for (const std::string& name : names) {
    const std::optional<std::string_view> stem = listed_journal_stem(name);
    if (!stem || !is_undo_journal_of(*stem, batch_id)) continue;
    // Declared before the parsed records, so it is destroyed after them at the end of each round.
    std::optional<JournalReadingHold> held;
    Result<ParsedJournal> parsed = read_journal_settled(folder / name, draw_when_opened(undo_journal_budget(), held));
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
  // Stricter than for undo journals, whose damaged lines are ignored: a lost Begin would drop an
  // item, and a lost Renamed would make a renamed one look unsettled.
  if (!parsed->corrupt_lines.empty())
    return err(fill_text(analysis_texts::kDamagedLines, format_line_list(parsed->corrupt_lines)));
  BatchTally tally(batch_id, std::move(parsed->records));
  fold_undo_journals_of(folder, names, batch_id, tally);
  return std::move(tally).outcome();
}

}  // namespace brindle
