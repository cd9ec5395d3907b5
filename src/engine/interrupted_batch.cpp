#include "engine/interrupted_batch.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/history.h"
#include "engine/journal_folder.h"
#include "engine/reading_budget.h"
#include "engine/store/journal_file.h"
#include "engine/store/journal_text.h"

namespace brindle {
namespace {

struct Candidate {
  std::string name;
  std::string stem;
  uint64_t created_ms = 0;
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
// lists every batch). Each journal is charged, once it is open, its size and
// the one byte the torn-tail rule may look at again (read_journal_settled).
constexpr uint64_t kStartReadBudget = kMaxJournalBytes;

// What the start keeps of a batch journal that reads without damage: its
// tally, and what the history row of the batch would show.
struct CleanBatch {
  // Drawn from the batch journals' budget while the tally is kept (so
  // declared first, to be let go last).
  std::unique_ptr<std::optional<JournalReadingHold>> held = std::make_unique<std::optional<JournalReadingHold>>();
  std::unique_ptr<BatchTally> tally;
  bool gives_row = false;                // a Begin or a BatchBegin (gives_history_row)
  std::optional<std::string> root_path;  // first_root_path
};

// What the start needs of an undo journal that reads without damage.
struct CleanUndoRun {
  bool own_records = true;  // every record carries the journal's own id
  std::optional<std::string> batch_id;  // of its first UndoBatchBegin
  bool done = false;   // an UndoBatchDone
  bool begun = false;  // an UndoBegin
};

// The start's reads, within its budget.
class StartReader {
 public:
  StartReader(const std::filesystem::path& folder, const std::vector<std::string>& names)
      : folder_(folder), names_(names) {}

  bool spent() const { return spent_; }

  // A batch journal that reads without damage, tallied as it is read; nullopt
  // when it cannot be read, has damaged lines, or the budget does not cover
  // it (then spent() is true).
  std::optional<CleanBatch> clean_batch(const std::string& name, const std::string& batch_id) {
    CleanBatch out;
    out.tally = std::make_unique<BatchTally>(batch_id);
    const auto draw = draw_when_opened(batch_journal_budget(), *out.held);
    const bool read = clean(name, draw, [&](JournalRecord&& r) {
      const bool begins = std::holds_alternative<journal::Begin>(r) || std::holds_alternative<journal::BatchBegin>(r);
      out.gives_row = out.gives_row || begins;
      if (!out.root_path) {
        if (const auto* x = std::get_if<journal::BatchBegin>(&r)) out.root_path = x->root_path;
        if (const auto* x = std::get_if<journal::Begin>(&r)) out.root_path = x->root_path;
        if (const auto* x = std::get_if<journal::UndoBatchBegin>(&r)) out.root_path = x->root_path;
      }
      out.tally->add(std::move(r));
    });
    if (!read) return std::nullopt;
    return out;
  }

  // An undo journal that reads without damage, as far as the start judges
  // it; nullopt as for clean_batch.
  std::optional<CleanUndoRun> clean_undo_run(const std::string& name, const std::string& undo_batch_id) {
    CleanUndoRun out;
    const bool read = clean(name, {}, [&](JournalRecord&& r) {
      out.own_records = out.own_records && record_batch_id(r) == undo_batch_id;
      if (const auto* b = std::get_if<journal::UndoBatchBegin>(&r); b && !out.batch_id) {
        out.batch_id = b->original_batch_id;
      }
      out.done = out.done || std::holds_alternative<journal::UndoBatchDone>(r);
      out.begun = out.begun || std::holds_alternative<journal::UndoBegin>(r);
    });
    if (!read) return std::nullopt;
    return out;
  }

  // The batch's outcome with all its undo journals; nullopt when the budget
  // does not cover them.
  std::optional<BatchOutcome> outcome(const std::string& batch_id, CleanBatch&& batch) {
    uint64_t bytes = 0;
    for (const std::string& name : names_) {
      const std::optional<std::string_view> stem = listed_journal_stem(name);
      if (!stem || !is_undo_journal_of(*stem, batch_id)) continue;
      const std::optional<EntryStat> st = stat_entry(folder_, name);
      if (st && st->size <= kMaxJournalBytes) bytes += st->size + 1;  // one above it is passed over unread
    }
    if (!take(bytes)) return std::nullopt;
    fold_undo_journals_of(folder_, names_, batch_id, *batch.tally);
    return std::move(*batch.tally).outcome();
  }

 private:
  // Reads one journal, each record handed to `take_record`; false when it
  // cannot be read, has damaged lines, or the budget does not cover it.
  bool clean(const std::string& name, const std::function<Status(const struct stat&)>& draw,
             const std::function<void(JournalRecord&&)>& take_record) {
    // Charged with what the open file holds: the file once, and the one
    // byte of the torn-tail rule's second look.
    auto opened = [&](const struct stat& st) -> Status {
      if (!take(static_cast<uint64_t>(st.st_size) + 1)) return err("");
      return draw ? draw(st) : ok_status();
    };
    const auto each = [&](JournalRecord&& r) {
      take_record(std::move(r));
      return true;
    };
    Result<JournalReading> read = visit_journal_settled(folder_ / name, JournalVisit{opened, each, {}});
    return read && read->corrupt_lines.empty();
  }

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
  return Candidate{name, std::string(stem), st ? creation_ms(*st) : 0};
}

// The batch an undo journal undoes, when it opens for one: its UndoBatchBegin
// names the batch, and every record is the journal's own.
std::optional<std::string> undone_batch_of(const std::string& undo_batch_id, const CleanUndoRun& run) {
  if (!run.own_records || !run.batch_id || !is_undo_journal_of(undo_batch_id, *run.batch_id)) return std::nullopt;
  return run.batch_id;
}

// The undo run ended (an UndoBatchDone), or never began an item.
bool undo_run_settled(const CleanUndoRun& run) { return run.done || !run.begun; }

bool reports_interrupted_undo(const CleanUndoRun& run, const BatchOutcome& batch) {
  return !undo_run_settled(run) && (!batch.known() || batch.renamed > batch.undone);
}

std::vector<std::string> unread_stems(const BatchOutcome& outcome) {
  std::vector<std::string> out;
  for (const UnreadJournal& u : outcome.unread) out.push_back(u.stem);
  return out;
}

}  // namespace

bool reports_interrupted(const BatchOutcome& o) { return !o.finished && o.items > 0 && !wholly_undone(o); }

bool reports_interrupted_undo(const std::vector<JournalRecord>& undo_records, const BatchOutcome& batch) {
  CleanUndoRun run;
  for (const JournalRecord& r : undo_records) {
    run.done = run.done || std::holds_alternative<journal::UndoBatchDone>(r);
    run.begun = run.begun || std::holds_alternative<journal::UndoBegin>(r);
  }
  return reports_interrupted_undo(run, batch);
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
    std::optional<CleanBatch> batch = reader.clean_batch(c.name, c.stem);
    if (reader.spent()) return std::optional<InterruptedBatch>{};
    if (!batch || !batch->gives_row) continue;
    const std::string root_path = batch->root_path.value_or("");
    const std::optional<BatchOutcome> outcome = reader.outcome(c.stem, std::move(*batch));
    if (!outcome) return std::optional<InterruptedBatch>{};
    if (reports_interrupted(*outcome)) {
      return std::optional<InterruptedBatch>{InterruptedBatch{c.stem, root_path, "", unread_stems(*outcome)}};
    }
    break;
  }

  // The newest undo run of a listed batch, judged the same way.
  for (const Candidate& u : undo_runs) {
    const std::optional<CleanUndoRun> run = reader.clean_undo_run(u.name, u.stem);
    if (reader.spent()) return std::optional<InterruptedBatch>{};
    if (!run) continue;
    const std::optional<std::string> batch_id = undone_batch_of(u.stem, *run);
    if (!batch_id) continue;
    const std::string batch_name = journal_file_name(*batch_id);
    if (!std::binary_search(listing.names.begin(), listing.names.end(), batch_name)) continue;
    std::optional<CleanBatch> batch = reader.clean_batch(batch_name, *batch_id);
    if (reader.spent()) return std::optional<InterruptedBatch>{};
    if (!batch || !batch->gives_row) continue;
    const std::string root_path = batch->root_path.value_or("");
    const std::optional<BatchOutcome> outcome = reader.outcome(*batch_id, std::move(*batch));
    if (!outcome || !reports_interrupted_undo(*run, *outcome)) break;
    return std::optional<InterruptedBatch>{InterruptedBatch{*batch_id, root_path, u.stem, unread_stems(*outcome)}};
  }
  return std::optional<InterruptedBatch>{};
}

}  // namespace brindle
