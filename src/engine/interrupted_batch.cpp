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
  std::string batch_id;
  uint64_t created_ms = 0;
  uint64_t size = 0;
};

// What the start may read in all, whatever the folder holds: the journals of
// one batch of the largest size. Newer journals that turn out damaged use it
// up too, and once it is spent the start announces nothing (History still
// lists every batch).
constexpr uint64_t kStartReadBudget = kMaxJournalBytes;

uint64_t undo_journal_bytes(const std::filesystem::path& folder, const std::vector<std::string>& names,
                            const std::string& batch_id) {
  uint64_t total = 0;
  for (const std::string& name : names) {
    const std::optional<std::string_view> stem = listed_journal_stem(name);
    if (!stem || !is_undo_journal_of(*stem, batch_id)) continue;
    const std::optional<EntryStat> st = stat_entry(folder, name);
    // One above the bound is passed over unread.
    if (st && st->size <= kMaxJournalBytes) total += st->size;
  }
  return total;
}

}  // namespace

bool reports_interrupted(const BatchOutcome& o) { return !o.finished && o.items > 0 && !wholly_undone(o); }

Result<std::optional<InterruptedBatch>> find_interrupted_batch(const std::filesystem::path& folder) {
  const FolderListing listing = list_folder_sorted(folder);
  if (!listing.open_error.empty()) {
    if (!std::filesystem::exists(folder)) return std::optional<InterruptedBatch>{};
    return err(listing.open_error);
  }
  if (!listing.read_error.empty()) return err(listing.read_error);

  // Only names and creation times until the newest batch is known: the
  // listing is sorted by name, so a stable sort keeps ties in name order.
  std::vector<Candidate> batches;
  for (const std::string& name : listing.names) {
    const std::optional<std::string_view> stem = listed_journal_stem(name);
    if (!stem || !check_batch_id_syntax(*stem) || stem->find("-undo-") != std::string_view::npos) continue;
    const std::optional<EntryStat> st = stat_entry(folder, name);
    batches.push_back(Candidate{name, std::string(*stem), st ? creation_ms(*st) : 0, st ? st->size : 0});
  }
  std::stable_sort(batches.begin(), batches.end(),
                   [](const Candidate& a, const Candidate& b) { return a.created_ms > b.created_ms; });

  uint64_t budget = kStartReadBudget;
  for (const Candidate& c : batches) {
    if (c.size > kMaxJournalBytes) continue;  // damaged: the reader refuses it unread
    if (c.size > budget) break;
    budget -= c.size;
    Result<ParsedJournal> parsed = read_journal_settled(folder / c.name);
    // A damaged journal is read a second time to tell a torn tail.
    if (parsed && !parsed->corrupt_lines.empty()) budget -= std::min(budget, c.size);
    if (!parsed || !parsed->corrupt_lines.empty() || !gives_history_row(parsed->records)) continue;
    const uint64_t undo_bytes = undo_journal_bytes(folder, listing.names, c.batch_id);
    if (undo_bytes > budget) break;
    const BatchOutcome outcome =
        tally_batch_outcome(c.batch_id, parsed->records, read_undo_journals_of(folder, listing.names, c.batch_id));
    if (!reports_interrupted(outcome)) return std::optional<InterruptedBatch>{};
    return std::optional<InterruptedBatch>{
        InterruptedBatch{c.batch_id, first_root_path(parsed->records).value_or("")}};
  }
  return std::optional<InterruptedBatch>{};
}

}  // namespace brindle
