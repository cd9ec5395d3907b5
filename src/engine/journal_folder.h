#pragma once
// Reading the journal folder by name. The system lists a folder in no
// particular order; every caller here gets the names sorted byte-wise, so
// warnings, problems and ties come out the same on every run.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/store/entry_stat.h"
#include "engine/store/journal_file.h"
#include "engine/store/journal_reader.h"  // read_journal_settled, for every reader of the folder

namespace brindle {

struct FolderListing {
  std::vector<std::string> names;  // byte-wise ascending, without "." and ".."
  std::string open_error;          // set: the listing could not be started
  std::string read_error;          // set: an entry could not be read
  bool ok() const { return open_error.empty() && read_error.empty(); }
};

FolderListing list_folder_sorted(const std::filesystem::path& folder);

// The stem of a journal's file name as the history listing and the analysis
// take it: nullopt unless the name has the journal extension
// (has_journal_extension) and a stem that is valid UTF-8. The import takes
// every name with the extension, and reports one that is not valid UTF-8.
std::optional<std::string_view> listed_journal_stem(std::string_view file_name);

// Which batches' undo journal a listed journal's stem may be, by its name:
// every prefix that "-undo-" follows ("<id>-undo-<anything>"), shortest
// first; none for a batch journal. A batch id never holds "-undo-" (its stem
// would be taken for an undo journal's) but may end in "-undo", so
// "<id>-undo-undo-<u>" may be an undo journal of "<id>" or of "<id>-undo".
// The name only picks the candidates: an undo journal counts for the one
// batch its UndoBatchBegin names. The listing, the analysis and the start
// all go by this one rule.
std::vector<std::string_view> undo_journal_owners(std::string_view stem);

// True when `stem` is the stem of an undo journal: undo_journal_owners gives
// some batch.
bool is_undo_journal_stem(std::string_view stem);

// True when `batch_id` is among undo_journal_owners(stem).
bool is_undo_journal_of(std::string_view stem, std::string_view batch_id);

// True when a batch journal's records make a row of the history list: it
// began the batch or one of its items. History and the start's question about
// the newest batch both go by this, so that they agree on which batch that is.
bool gives_history_row(const std::vector<JournalRecord>& records);

// When the entry was made, in Unix milliseconds: its birth time where the
// file system keeps one, else its last modification.
uint64_t creation_ms(const EntryStat& st);

// creation_ms of the folder's entry `name`; 0 when it cannot be read.
uint64_t creation_ms(const std::filesystem::path& folder, const std::string& name);

}  // namespace brindle
