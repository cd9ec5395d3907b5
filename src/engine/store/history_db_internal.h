#pragma once
// Internal: what the mirror (history_db.cpp) and the import
// (history_import.cpp) share of the connection: its cached statements and
// the few SQLite helpers and texts both use.
#include <sqlite3.h>

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "engine/store/history_db.h"

namespace brindle {

inline constexpr const char* kErrBegin = "开启事务失败: ";
inline constexpr const char* kErrCommit = "提交事务失败: ";

Status exec(sqlite3* db, const char* sql);
void rollback_if_open(sqlite3* db);
// COMMIT; a commit that leaves the transaction open is rolled back.
Status commit(sqlite3* db);
bool bind_text(sqlite3_stmt* s, int i, std::string_view v);

// Leaves a cached statement reusable whichever way its use ends.
struct StmtReset {
  sqlite3_stmt* stmt;
  ~StmtReset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

enum class StoredRow { kAbsent, kIdentical };

struct HistoryDbAccess {
  static Status begin_immediate(HistoryDb& h);
  static Status commit(HistoryDb& h);

  // Looks up the row of (name, line_no): absent, or identical to `payload`;
  // a different stored payload is the immutable conflict. Reads only.
  static Result<StoredRow> compare_stored(HistoryDb& h, std::string_view name, uint64_t line_no,
                                          std::string_view payload);

  // Runs the cached insert of one row. SQLITE_DONE, or the failing result
  // code with the connection's message in `why`.
  static int insert_row(HistoryDb& h, std::string_view name, uint64_t line_no, std::string_view kind,
                        std::string_view payload, int64_t recorded_at, std::string& why);

  // Inside a write transaction: inserts the row, or, when its key is taken
  // already, verifies the stored row as compare_stored does. True when
  // inserted. The same outcome as looking first, at one statement per row
  // where the row is new.
  static Result<bool> insert_or_verify(HistoryDb& h, std::string_view name, uint64_t line_no, std::string_view kind,
                                       std::string_view payload, int64_t recorded_at);

 private:
  // Runs a statement without parameters or rows through its cached slot.
  static Status run_cached(sqlite3* db, sqlite3_stmt*& slot, const char* sql);
};

}  // namespace brindle
