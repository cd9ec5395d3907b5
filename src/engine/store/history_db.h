#pragma once
// The SQLite history mirror of the journals (history.sqlite3 in the journal
// folder, table rename_records). The journals stay the source of truth; rows
// are only ever inserted, and an existing row is only compared, never changed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/store/entry_stat.h"
#include "engine/store/journal_record.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brindle {

inline constexpr const char* kHistoryDbFileName = "history.sqlite3";

struct HistoryDbOptions {
  // How long a statement waits for another connection's lock.
  int busy_timeout_ms = 5000;
  // The import lets a journal's file status stand for its content only once
  // it is settled (entry_stat.h) by this long.
  int64_t settle_ms = kSettleNs / 1'000'000;
  // Lets the import answer from the process-wide memo of the folder's last
  // import when nothing it looked at has changed since (see
  // import_journal_dir). Off only where a test needs the full import.
  bool reuse_unchanged_folder = true;
  // A seam for tests: runs inside the full import, after its journals and
  // before its connection closes. Empty otherwise.
  std::function<void()> while_importing;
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

}  // namespace brindle
