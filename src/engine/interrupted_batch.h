#pragma once
// The start's question: did the newest rename batch, or else the newest undo
// run, stop before its end, with something of its batch possibly still
// renamed? Answered from the journals alone (see batch_outcome.h): no file of
// the user's folders is opened, and the cost does not grow with the size of
// the files any batch renamed.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/batch_outcome.h"
#include "engine/store/journal_record.h"

namespace brindle {

struct InterruptedBatch {
  std::string batch_id;
  std::string root_path;  // as its journal recorded it; empty when none
  // The undo run that stopped, when that is what is reported; empty for the
  // batch's own run.
  std::string undo_batch_id;
  // The batch's undo journals that could not be read: then whether the run
  // left anything renamed rests on journals unread, and the report says so
  // rather than take the others' word.
  std::vector<std::string> unread;
};

// The newest batch is the first row of the history listing: the batch
// journal made last (ties: the lower name) among those that read without
// damage and hold a BatchBegin or a Begin. It is reported when it has no
// BatchDone, began at least one item, and is not wholly undone (never so
// while one of its undo journals could not be read).
bool reports_interrupted(const BatchOutcome& outcome);

// The newest undo run is the undo journal made last (ties: the lower name)
// among those that read without damage, open for a batch (an UndoBatchBegin,
// every record the journal's own) and belong to a batch that gives a history
// row. It is reported, when the newest batch is not, when it has no
// UndoBatchDone, began at least one item, and its batch still has items the
// journals show renamed and not put back, or an undo journal that could not
// be read.
bool reports_interrupted_undo(const std::vector<JournalRecord>& undo_records, const BatchOutcome& batch);

// nullopt when neither is reported, when there is none, and when
// `journal_folder` does not exist. Error: it cannot be listed.
// Whatever the folder holds, this reads a bounded amount: a journal above
// kMaxJournalBytes is passed over unread, and once the journals read reach
// that bound in all (newer damaged ones included) the answer is nullopt.
Result<std::optional<InterruptedBatch>> find_interrupted_batch(const std::filesystem::path& journal_folder);

}  // namespace brindle
