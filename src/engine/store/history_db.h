#pragma once
// The SQLite history mirror of the journals (history.sqlite3 in the journal
// folder, table rename_records). The journals stay the source of truth; rows
// are only ever inserted, and an existing row is only compared, never changed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/store/journal_record.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brindle {

inline constexpr const char* kHistoryDbFileName = "history.sqlite3";

struct HistoryDbOptions {
  // How long a statement waits for another connection's lock.
  int busy_timeout_ms = 5000;
  // The import lets a journal's file status (device, inode, size, change and
  // modification times) stand for its content only once the file was last
  // changed at least this long before the import looked at it: a change
  // within the same tick of the file system's clock, or within the 2 s
  // granularity of some file systems, could leave the status as it was.
  int64_t settle_ms = 3000;
  // Lets the import answer from the process-wide memo of the folder's last
  // import when nothing it looked at has changed since (see
  // import_journal_dir). Off only where a test needs the full import.
  bool reuse_unchanged_folder = true;
};

// What one import did; for tests and measurements.
struct ImportStats {
  uint64_t files_unchanged = 0;  // passed on their file status alone, not read
  uint64_t lines_checked = 0;    // lines parsed and compared or inserted
  uint64_t rows_inserted = 0;
  // The folder was exactly as the last import left it: the database was
  // not opened and no journal was opened.
  bool folder_unchanged = false;
};

// One connection with its cached statements. Move-only; closed by its
// destructor. Never shared between threads.
class HistoryDb {
 public:
  HistoryDb() = default;
  HistoryDb(HistoryDb&& o) noexcept;
  HistoryDb& operator=(HistoryDb&& o) noexcept;
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;
  ~HistoryDb();

  bool is_open() const { return db_ != nullptr; }
  void close();

  // Raw handle, for tests and the import only.
  sqlite3* handle() const { return db_; }

 private:
  friend Result<HistoryDb> open_history_db(const std::filesystem::path&, const HistoryDbOptions&);
  friend Result<bool> insert_history_record(HistoryDb&, std::string_view, uint64_t,
                                            const JournalRecord&);
  friend struct HistoryDbAccess;  // the mirror's and the import's use of the cached statements
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;  // prepared on first use, then reused
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;   // the mirror's BEGIN IMMEDIATE and COMMIT
  sqlite3_stmt* commit_ = nullptr;
};

// Creates the folder if needed, opens or creates history.sqlite3 in it with
// WAL, synchronous FULL and the busy timeout, and creates the table. Refuses,
// touching nothing, when the database or one of its companions ("-wal",
// "-shm", "-journal") is a symbolic link or a file with more than one link.
Result<HistoryDb> open_history_db(const std::filesystem::path& folder,
                                  const HistoryDbOptions& options = {});

// A journal file name "<stem>.jsonl" whose stem passes check_batch_id_syntax.
// A name that passes is a single path component and can never leave the folder.
Status check_journal_name(std::string_view name);

// Inserts the record's row, or verifies an existing row of the same
// (name, line_no): true when inserted, false when an identical row was there;
// a different stored payload fails with the immutable-conflict text.
// Must run inside a transaction the caller owns (or in autocommit mode).
Result<bool> insert_history_record(HistoryDb& db, std::string_view journal_name,
                                   uint64_t line_no, const JournalRecord& record);

// insert_history_record in a BEGIN IMMEDIATE transaction of its own; rolled
// back on any failure.
Status mirror_in_transaction(HistoryDb& db, std::string_view journal_name, uint64_t line_no,
                             const JournalRecord& record);

// "历史数据库写入失败（journal 已保留）: {text}".
std::string format_mirror_error(std::string_view text);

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
struct ListedEntryStatus {
  int64_t dev = 0;  // as stat's st_dev
  int64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool regular = false;
};
struct ListedEntry {
  std::string name;
  std::optional<ListedEntryStatus> status;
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
