#pragma once
// The import: mirroring a whole journal folder into the history database
// (history_db.h), at a cost that follows what changed since the last import.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/store/entry_stat.h"
#include "engine/store/history_db.h"

namespace brindle {

// What one import did; for tests and measurements.
struct ImportStats {
  uint64_t files_unchanged = 0;  // passed on their file status alone, not read
  uint64_t lines_checked = 0;    // lines parsed and compared or inserted
  uint64_t rows_inserted = 0;
  // The folder was exactly as the last import left it: the database was
  // not opened and no journal was opened.
  bool folder_unchanged = false;
  // This import's look at the folder was kept for the next import to
  // answer from (see import_journal_dir).
  bool remembered = false;
};

// Mirrors every "*.jsonl" file of the folder in byte order of the file
// names. Returns one text per file that failed, the same texts a check of
// every line against the database would give (a line changed after it was
// mirrored is still an immutable conflict); fails only when the database
// cannot be opened or the folder cannot be listed.
//
// Cost follows what changed since the last import. A side table of the
// import's own (journal_import_state; rename_records is never altered)
// keeps per journal the length and SHA-256 of a prefix, ending at a line
// feed, whose every line was found identical in the database, and the file
// status seen then. A journal whose status is unchanged and settled is not
// read; one whose prefix still hashes the same has only the lines after it
// checked; anything else is checked in full. Rows being immutable, a
// prefix once verified stays verified.
//
// A line already in its stored form (stored_form.h) is its own payload;
// any other is read by the strict reader and written again.
//
// Locking: existing rows are verified in a read transaction, which never
// blocks a journal writer. Only a file with rows to insert takes the write
// lock, from its first line without a row to its end, in one transaction
// per file: a file that fails anywhere inserts nothing. The side table is
// written in one short transaction at the end; failing to write it only
// costs the next import a full check of those files.
//
// A later import of an untouched folder costs one look at each entry. When
// an import finds every journal settled and unchanged, fails nothing, and
// sees the database and its "-wal" with the same status before it opened
// them and after it closed them, the process keeps what it saw: each
// journal's name and status, and the status of both database files. The
// next import that sees exactly that again answers as that import did (no
// text) without opening the database or any journal. Any difference (a
// journal appended, added, removed or replaced; the database or its WAL
// written, removed or replaced) runs the full import, and so does every
// import after one that did not qualify. Safe to call from several threads.
//
// `listed`, when given, is the caller's own listing of the folder, taken
// just before: every name in it, with the status the caller took of an
// entry without following a link, where it took one. The check of the
// memo then uses those looks and stats only the other journals, so a
// listing that has looked at every journal already costs no second look.
// An entry whose `refusal` is set (with its `status`) is one the caller read,
// found never written by the program (the reader's proof, without the
// "读取日志失败: " prefix) and reports itself: while the journal still has
// that status the import passes it over without reading it and without a
// text of its own, so the refusal is said once.
//
// A file's failure that rests on its content alone (a proof that the program
// never wrote it, invalid UTF-8, a line that does not parse) is a verdict:
// the process keeps it, per folder, for as long as the file keeps the
// status it had, unchanged while it was read and settled, and a later
// import answers the same text without reading the file. A failure to read
// it, and one the database has a part in (a conflict, a busy database), is
// never kept.
struct ListedEntry {
  std::string name;
  std::optional<EntryStat> status;
  std::optional<std::string> refusal;
};

Result<std::vector<std::string>> import_journal_dir(const std::filesystem::path& folder,
                                                    const HistoryDbOptions& options = {},
                                                    ImportStats* stats = nullptr,
                                                    const std::vector<ListedEntry>* listed = nullptr);

// import_journal_dir that never fails: an import failure becomes the single
// text "历史数据库迁移失败（原始日志保留）: {}".
std::vector<std::string> migrate_journals_to_history(const std::filesystem::path& folder,
                                                     const HistoryDbOptions& options = {});

}  // namespace brindle
