#pragma once
// Reading the journal folder by name. The system lists a folder in no
// particular order; every caller here gets the names sorted byte-wise, so
// warnings, problems and ties come out the same on every run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/store/entry_stat.h"
#include "engine/store/journal_file.h"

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

// True when `stem` (a listed journal's stem) names an undo journal of batch
// `batch_id`: it begins with "<batch_id>-undo-" (the prefix alone counts).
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

// read_journal_file, except that a torn tail is not counted as a damaged
// line: a last line that does not parse and has no line feed after it. The
// writer puts a line and its line feed down in one write and goes on only
// after that line is synced, so such a tail is the record a run was writing
// when it stopped (a crash, a power cut): the step it would announce never
// happened, and the journal reads exactly as if the write had not begun.
// A damaged line anywhere else, or one ended by a line feed, still counts.
Result<ParsedJournal> read_journal_settled(const std::filesystem::path& path);

}  // namespace brindle
