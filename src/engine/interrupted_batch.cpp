#include "engine/interrupted_batch.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/history.h"
#include "engine/journal_folder.h"
#include "engine/store/journal_file.h"

namespace brindle {
namespace {

struct Candidate {
  std::string name;
  std::string batch_id;
  uint64_t created_ms = 0;
};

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
    batches.push_back(Candidate{name, std::string(*stem), creation_ms(folder, name)});
  }
  std::stable_sort(batches.begin(), batches.end(),
                   [](const Candidate& a, const Candidate& b) { return a.created_ms > b.created_ms; });

  for (const Candidate& c : batches) {
    Result<ParsedJournal> parsed = read_journal_settled(folder / c.name);
    if (!parsed || !parsed->corrupt_lines.empty() || !gives_history_row(parsed->records)) continue;
    const BatchOutcome outcome =
        tally_batch_outcome(c.batch_id, parsed->records, read_undo_journals_of(folder, listing.names, c.batch_id));
    if (!reports_interrupted(outcome)) return std::optional<InterruptedBatch>{};
    return std::optional<InterruptedBatch>{
        InterruptedBatch{c.batch_id, first_root_path(parsed->records).value_or("")}};
  }
  return std::optional<InterruptedBatch>{};
}

}  // namespace brindle
