// rename_batch_items: read-only, no task guard, like the other history
// commands.
#include "engine/batch_items.h"
#include "engine/history.h"
#include "engine/store/journal_file.h"
#include "engine/undo.h"
#include "lib/blocking.h"
#include "lib/rename_commands.h"

namespace brindle {

// Refuses an unusable batch id before the journal folder is looked up, then reads the batch's
// items inside run_blocking, which turns an escaping exception into an error text. The first
// failure is returned unchanged; only a complete read becomes JSON.
Result<Json> cmd_rename_batch_items(const std::string& batch_id) {
  if (!is_usable_batch_id(batch_id)) return err(kInvalidBatchId);
  Result<std::vector<JournaledItem>> items =
      run_blocking(kDetailTaskFailed, [&]() -> Result<std::vector<JournaledItem>> {
        Result<std::filesystem::path> folder = journal_dir();
        if (!folder) return std::move(folder).take_error();
        return read_journaled_items(*folder, batch_id);
      });
  if (!items) return std::move(items).take_error();
  return journaled_items_to_json(*items);
}

}  // namespace brindle
