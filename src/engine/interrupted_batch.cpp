#include "engine/interrupted_batch.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/history.h"
#include "engine/journal_folder.h"
#include "engine/store/journal_file.h"
#include "engine/store/journal_text.h"

namespace brindle {
namespace {

struct Candidate {
  std::string name;
  std::string stem;
  uint64_t created_ms = 0;
  uint64_t size = 0;
};

// Newest first; the listing is sorted by name, so a stable sort keeps ties in
// name order.
void sort_newest_first(std::vector<Candidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.created_ms > b.created_ms; });
}

// What the start may read in all, whatever the folder holds: the journals of
// one batch of the largest size. Newer journals that turn out damaged use it
// up too, and once it is spent the start announces nothing (History still
// lists every batch). Each journal is charged its size and the one byte the
// torn-tail rule may look at again (read_journal_settled).
constexpr uint64_t kStartReadBudget = kMaxJournalBytes;

// The start's reads, within its budget.
class StartReader {
 public:
  StartReader(const std::filesystem::path& folder, const std::vector<std::string>& names)
      : folder_(folder), names_(names) {}

  bool spent() const { return spent_; }

  // The records of a journal that reads without damage; nullopt when it
  // cannot be read, has damaged lines, or the budget does not cover it (then
  // spent() is true).
  std::optional<std::vector<JournalRecord>> clean(const std::string& name, uint64_t size) {
    if (size > kMaxJournalBytes) return std::nullopt;  // damaged: the reader refuses it unread
    // The file once, and the one byte of the torn-tail rule's second look.
    if (!take(size + 1)) return std::nullopt;
    Result<ParsedJournal> parsed = read_journal_settled(folder_ / name);
    if (!parsed || !parsed->corrupt_lines.empty()) return std::nullopt;
    return std::move(parsed->records);
  }

  // The batch's outcome with all its undo journals; nullopt when the budget
  // does not cover them.
  std::optional<BatchOutcome> outcome(const std::string& batch_id, const std::vector<JournalRecord>& records) {
    uint64_t bytes = 0;
    for (const std::string& name : names_) {
      const std::optional<std::string_view> stem = listed_journal_stem(name);
      if (!stem || !is_undo_journal_of(*stem, batch_id)) continue;
      const std::optional<EntryStat> st = stat_entry(folder_, name);
      if (st && st->size <= kMaxJournalBytes) bytes += st->size + 1;  // one above it is passed over unread
    }
    if (!take(bytes)) return std::nullopt;
    BatchTally tally(batch_id, records);
    fold_undo_journals_of(folder_, names_, batch_id, tally);
    return std::move(tally).outcome();
  }

 private:
  bool take(uint64_t bytes) {
    if (spent_ || bytes > budget_) {
      spent_ = true;
      return false;
    }
    budget_ -= bytes;
    return true;
  }

  const std::filesystem::path& folder_;
  const std::vector<std::string>& names_;
  uint64_t budget_ = kStartReadBudget;
  bool spent_ = false;
};

Candidate candidate(const std::filesystem::path& folder, const std::string& name, std::string_view stem) {
  const std::optional<EntryStat> st = stat_entry(folder, name);
  return Candidate{name, std::string(stem), st ? creation_ms(*st) : 0, st ? st->size : 0};
}

// The batch an undo journal undoes, when it opens for one: its UndoBatchBegin
// names the batch, and every record is the journal's own.
std::optional<std::string> undone_batch_of(const std::string& undo_batch_id,
                                           const std::vector<JournalRecord>& records) {
  std::optional<std::string> batch;
  for (const JournalRecord& r : records) {
    if (record_batch_id(r) != undo_batch_id) {
      return std::nullopt;
    }
    if (const auto* b = std::get_if<journal::UndoBatchBegin>(&r); b && !batch) batch = b->original_batch_id;
  }
  if (!batch || !is_undo_journal_of(undo_batch_id, *batch)) return std::nullopt;
  return batch;
}

// The undo run ended (an UndoBatchDone), or never began an item.
bool undo_run_settled(const std::vector<JournalRecord>& records) {
  bool begun = false;
  for (const JournalRecord& r : records) {
    if (std::holds_alternative<journal::UndoBatchDone>(r)) return true;
    begun = begun || std::holds_alternative<journal::UndoBegin>(r);
  }
  return !begun;
}

std::vector<std::string> unread_stems(const BatchOutcome& outcome) {
  std::vector<std::string> out;
  for (const UnreadJournal& u : outcome.unread) out.push_back(u.stem);
  return out;
}

}  // namespace

bool reports_interrupted(const BatchOutcome& o) { return !o.finished && o.items > 0 && !wholly_undone(o); }

bool reports_interrupted_undo(const std::vector<JournalRecord>& undo_records, const BatchOutcome& batch) {
  return !undo_run_settled(undo_records) && (!batch.known() || batch.renamed > batch.undone);
}

Result<std::optional<InterruptedBatch>> find_interrupted_batch(const std::filesystem::path& folder) {
  const FolderListing listing = list_folder_sorted(folder);
  if (!listing.open_error.empty()) {
    if (!std::filesystem::exists(folder)) return std::optional<InterruptedBatch>{};
    return err(listing.open_error);
  }
  if (!listing.read_error.empty()) return err(listing.read_error);

  // Only names, sizes and creation times until the newest runs are known.
  std::vector<Candidate> batches;
  std::vector<Candidate> undo_runs;
  for (const std::string& name : listing.names) {
    const std::optional<std::string_view> stem = listed_journal_stem(name);
    if (!stem || !check_batch_id_syntax(*stem)) continue;
    (is_undo_journal_stem(*stem) ? undo_runs : batches).push_back(candidate(folder, name, *stem));
  }
  sort_newest_first(batches);
  sort_newest_first(undo_runs);

  StartReader reader(folder, listing.names);
  for (const Candidate& c : batches) {
    const std::optional<std::vector<JournalRecord>> records = reader.clean(c.name, c.size);
    if (reader.spent()) return std::optional<InterruptedBatch>{};
    if (!records || !gives_history_row(*records)) continue;
    const std::optional<BatchOutcome> outcome = reader.outcome(c.stem, *records);
    if (!outcome) return std::optional<InterruptedBatch>{};
    if (reports_interrupted(*outcome)) {
      return std::optional<InterruptedBatch>{
          InterruptedBatch{c.stem, first_root_path(*records).value_or(""), "", unread_stems(*outcome)}};
    }
    break;
  }

  // The newest undo run of a listed batch, judged the same way.
  for (const Candidate& u : undo_runs) {
    const std::optional<std::vector<JournalRecord>> undo_records = reader.clean(u.name, u.size);
    if (reader.spent()) return std::optional<InterruptedBatch>{};
    if (!undo_records) continue;
    const std::optional<std::string> batch_id = undone_batch_of(u.stem, *undo_records);
    if (!batch_id) continue;
    const std::string batch_name = journal_file_name(*batch_id);
    if (!std::binary_search(listing.names.begin(), listing.names.end(), batch_name)) continue;
    const std::optional<std::vector<JournalRecord>> records =
        reader.clean(batch_name, candidate(folder, batch_name, *batch_id).size);
    if (reader.spent()) return std::optional<InterruptedBatch>{};
    if (!records || !gives_history_row(*records)) continue;
    const std::optional<BatchOutcome> outcome = reader.outcome(*batch_id, *records);
    if (!outcome || !reports_interrupted_undo(*undo_records, *outcome)) break;
    return std::optional<InterruptedBatch>{
        InterruptedBatch{*batch_id, first_root_path(*records).value_or(""), u.stem, unread_stems(*outcome)}};
  }
  return std::optional<InterruptedBatch>{};
}

}  // namespace brindle
