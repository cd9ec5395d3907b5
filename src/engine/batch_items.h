#pragma once
// A batch's items as its own journal names them, for where its state cannot
// be read (an undo journal of the batch that refuses): what is known of the
// batch without that file. No undo journal and no file of the renamed folder
// is read.
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace brindle {

// What the batch journal alone says became of one item.
enum class JournaledStep { kRenamed, kFailed, kBegun };

struct JournaledItem {
  std::string source;
  std::string target;
  JournaledStep step = JournaledStep::kBegun;
};

// The items of "<folder>/<batch_id>.jsonl" in the order of their Begin
// records (a repeated Begin counts once), each with the last step the
// journal records for it: renamed (a Renamed or ItemDone record), failed (an
// ItemFailed and no rename), or only begun. The reading draws from the batch
// journals' budget. Error: the reader's text when the journal cannot be read.
// Lines that do not parse are passed over: the items are what the lines that
// do parse name.
Result<std::vector<JournaledItem>> read_journaled_items(const std::filesystem::path& folder,
                                                        const std::string& batch_id);

// The page's form: an array of {source, target, step}, step "renamed",
// "failed" or "begun".
Json journaled_items_to_json(const std::vector<JournaledItem>& items);

}  // namespace brindle
