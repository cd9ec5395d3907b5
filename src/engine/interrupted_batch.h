#pragma once
// The start's question: did the newest rename batch stop before its end, with
// something of it possibly still renamed? Answered from the journals alone
// (see batch_outcome.h): no file of the user's folders is opened, and the
// cost does not grow with the size of the files any batch renamed.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "engine/batch_outcome.h"

namespace brindle {

struct InterruptedBatch {
  std::string batch_id;
  std::string root_path;  // as its journal recorded it; empty when none
};

// The newest batch is the first row of the history listing: the batch
// journal made last (ties: the lower name) among those that read without
// damage and hold a BatchBegin or a Begin. It is reported when it has no
// BatchDone, began at least one item, and is not wholly undone.
bool reports_interrupted(const BatchOutcome& outcome);

// nullopt when the newest batch is not reported, when there is none, and
// when `journal_folder` does not exist. Error: it cannot be listed.
// Whatever the folder holds, this reads a bounded amount: a journal above
// kMaxJournalBytes is passed over unread, and once the journals read reach
// that bound in all (newer damaged ones included) the answer is nullopt.
Result<std::optional<InterruptedBatch>> find_interrupted_batch(const std::filesystem::path& journal_folder);

}  // namespace brindle
