/*
 * Keeps one SQLite row per journal line and never rewrites it: a second write of the same key is
 * only compared, byte for byte, with the stored payload. Every use starts from open_history_db,
 * which refuses linked names, opens the connection and sets it up before the first row.
 * mirror_in_transaction then drives one line through begin, check, compare, insert and commit. The
 * statements for this are prepared on first use, stay with the connection, and are reset after
 * each run. Errors travel back as a text prefix followed by SQLite's message, which has to be
 * copied before another call on the connection replaces it.
 */
#include "engine/store/history_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/os_error.h"
#include "common/text.h"
#include "common/time_util.h"
#include "common/utf8.h"
#include "engine/store/history_db_internal.h"
#include "engine/store/journal_file.h"

namespace brindle {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS rename_records (journal_name TEXT NOT NULL,line_no INTEGER NOT "
    "NULL,kind TEXT NOT NULL,payload_json TEXT NOT NULL,recorded_at INTEGER NOT NULL,PRIMARY "
    "KEY(journal_name, line_no));";
constexpr const char* kSelectPayload =
    "SELECT payload_json FROM rename_records WHERE journal_name = ?1 AND line_no = ?2";
// A plain INSERT, so a taken key fails. OR REPLACE would overwrite the old row, and OR IGNORE
// would hide a differing payload.
constexpr const char* kInsertRow =
    "INSERT INTO rename_records (journal_name, line_no, kind, payload_json, recorded_at) VALUES "
    "(?1, ?2, ?3, ?4, ?5)";

constexpr const char* kErrCreateDir = "创建历史目录失败 ";
constexpr const char* kErrOpen = "打开历史数据库失败: ";
constexpr const char* kErrBusyTimeout = "设置 busy_timeout 失败: ";
constexpr const char* kErrWal = "设置 WAL 失败: ";
constexpr const char* kErrSynchronous = "设置 synchronous FULL 失败: ";
constexpr const char* kErrSchema = "初始化 schema 失败: ";
constexpr const char* kErrNameSuffix = "journal_name 必须以 .jsonl 结尾: ";
constexpr const char* kErrNamePath = "journal_name 非法（含路径字符）: ";
constexpr const char* kErrNameStem = "journal_name stem 非法 batch_id: ";
constexpr const char* kErrLineNo = "line_no 越界: ";
constexpr const char* kErrQuery = "查询既有记录失败: ";
constexpr const char* kErrInsert = "插入记录失败: ";
constexpr const char* kMirrorFailed = "历史数据库写入失败（journal 已保留）: ";

std::string conflict_text(std::string_view name, uint64_t line_no) {
  return "不可变冲突: " + std::string(name) + ":" + std::to_string(line_no) +
         " 已存在不同 payload，保留旧数据";
}

// Copies the message into a string, because SQLite may overwrite its own buffer on the next call
// on this connection.
std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

// Autocommit is off from BEGIN until COMMIT or ROLLBACK. SQLite is asked rather than a flag kept,
// since some errors make it roll back by itself.
bool in_transaction(sqlite3* db) { return sqlite3_get_autocommit(db) == 0; }

// The connection keeps ownership of the returned statement, so callers reset it and never finalize
// it. A failed prepare leaves the slot null, and the next call tries again.
Result<sqlite3_stmt*> cached(sqlite3* db, sqlite3_stmt*& slot, const char* sql) {
  if (slot == nullptr &&
      sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK) {
    slot = nullptr;
    return err(db_error(db));
  }
  return slot;
}


// The database and the files SQLite keeps beside it, each opened by SQLite
// under its own name. A name that is a symbolic link, or a file that has
// another name too (a hard link), would have the program's table, WAL mode
// or rolled-back pages written into a file that is not ours; such a name is
// refused before SQLite opens anything. SQLITE_OPEN_NOFOLLOW still guards the
// database's own name between this check and the open.
Status refuse_linked_names(const std::string& db_path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string name = db_path + suffix;
    struct stat st {};
    // An absent name is normal, as on the first open. lstat looks at the link itself, so a link
    // that points nowhere is found too.
    if (::lstat(name.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) return err(kErrOpen + name + ": " + os_error_text(ELOOP));
    // A folder's link count counts its subfolders; SQLite refuses a folder
    // with its own text.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
      return err(kErrOpen + name + ": the file has " + std::to_string(st.st_nlink) +
                 " hard links, so writing it would change a file under another name");
    }
  }
  return ok_status();
}

}  // namespace

Status exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return err(db_error(db));
  return ok_status();
}

void rollback_if_open(sqlite3* db) {
  if (in_transaction(db)) (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status commit(sqlite3* db) {
  Status s = exec(db, "COMMIT");
  // A COMMIT that fails as busy leaves its transaction open, and the next BEGIN would then fail as
  // nested. The message is already held in s, so the rollback can't replace it.
  rollback_if_open(db);
  if (!s.ok()) return err(kErrCommit + s.error());
  return ok_status();
}

// Parameters count from 1. The length is passed, so v needs no terminating zero, and
// SQLITE_TRANSIENT makes SQLite take its own copy, so v may go away after the call.
bool bind_text(sqlite3_stmt* s, int i, std::string_view v) {
  return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and no
// other connection can write between a later look and its insert.
Status HistoryDbAccess::begin_immediate(HistoryDb& h) { return run_cached(h.db_, h.begin_, "BEGIN IMMEDIATE"); }
Status HistoryDbAccess::commit(HistoryDb& h) { return run_cached(h.db_, h.commit_, "COMMIT"); }

Status HistoryDbAccess::run_cached(sqlite3* db, sqlite3_stmt*& slot, const char* sql) {
  Result<sqlite3_stmt*> stmt = cached(db, slot, sql);
  if (!stmt.ok()) return std::move(stmt).take_error();
  StmtReset reset{*stmt};
  if (sqlite3_step(*stmt) != SQLITE_DONE) return err(db_error(db));
  return ok_status();
}

Result<StoredRow> HistoryDbAccess::compare_stored(HistoryDb& h, std::string_view name, uint64_t line_no,
                                                  std::string_view payload) {
  sqlite3* db = h.db_;
  Result<sqlite3_stmt*> sel = cached(db, h.select_, kSelectPayload);
  if (!sel.ok()) return err(kErrQuery + sel.error());
  // A SELECT that stopped on a row stays active until it is reset, and would hold its read
  // snapshot open.
  StmtReset reset{*sel};
  if (!bind_text(*sel, 1, name) || sqlite3_bind_int64(*sel, 2, static_cast<sqlite3_int64>(line_no)) != SQLITE_OK) {
    return err(kErrQuery + db_error(db));
  }
  const int rc = sqlite3_step(*sel);
  // The key is the table's primary key, so there is at most one row and a single step settles it.
  if (rc == SQLITE_DONE) return StoredRow::kAbsent;
  if (rc != SQLITE_ROW) return err(kErrQuery + db_error(db));
  // Checked before the text is fetched, because SQLite would convert another type: a BLOB with the
  // same bytes would otherwise pass as identical.
  if (sqlite3_column_type(*sel, 0) != SQLITE_TEXT) {
    return err(std::string(kErrQuery) + "payload_json is not text");
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(*sel, 0));
  // The view points into the statement's memory and is valid only until the reset, so it is
  // compared here. Equality is by bytes: {"a":1} and {"a": 1} conflict.
  const std::string_view stored(p, static_cast<size_t>(sqlite3_column_bytes(*sel, 0)));
  if (stored == payload) return StoredRow::kIdentical;
  return err(conflict_text(name, line_no));
}

int HistoryDbAccess::insert_row(HistoryDb& h, std::string_view name, uint64_t line_no, std::string_view kind,
                                std::string_view payload, int64_t recorded_at, std::string& why) {
  Result<sqlite3_stmt*> ins = cached(h.db_, h.insert_, kInsertRow);
  if (!ins.ok()) {
    why = ins.error();
    return SQLITE_ERROR;
  }
  StmtReset reset{*ins};
  // Stays an error when a bind fails, so the caller can't take that for a finished insert or a
  // duplicate key.
  int rc = SQLITE_ERROR;
  if (bind_text(*ins, 1, name) && sqlite3_bind_int64(*ins, 2, static_cast<sqlite3_int64>(line_no)) == SQLITE_OK &&
      bind_text(*ins, 3, kind) && bind_text(*ins, 4, payload) &&
      sqlite3_bind_int64(*ins, 5, static_cast<sqlite3_int64>(recorded_at)) == SQLITE_OK) {
    rc = sqlite3_step(*ins);
  }
  if (rc != SQLITE_DONE) why = db_error(h.db_);
  return rc;
}

Result<bool> HistoryDbAccess::insert_or_verify(HistoryDb& h, std::string_view name, uint64_t line_no,
                                               std::string_view kind, std::string_view payload, int64_t recorded_at) {
  std::string why;
  const int rc = insert_row(h, name, line_no, kind, payload, recorded_at, why);
  if (rc == SQLITE_DONE) return true;
  // This needs the extended result codes that open_history_db turns on. Without them a duplicate
  // key returns the general SQLITE_CONSTRAINT (19) instead of 1555, and every repeated row would
  // be reported as a failed insert.
  if (rc != SQLITE_CONSTRAINT_PRIMARYKEY) return err(kErrInsert + why);
  Result<StoredRow> stored = compare_stored(h, name, line_no, payload);
  if (!stored.ok()) return std::move(stored).take_error();
  // The key was reported taken, yet no row is found: the insert's own message is returned rather
  // than a success.
  if (*stored == StoredRow::kAbsent) return err(kErrInsert + why);
  return false;
}

// Statements belong to their connection, so all five pointers move together. The source is left
// null, and its destructor then closes nothing.
HistoryDb::HistoryDb(HistoryDb&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      select_(std::exchange(o.select_, nullptr)),
      insert_(std::exchange(o.insert_, nullptr)),
      begin_(std::exchange(o.begin_, nullptr)),
      commit_(std::exchange(o.commit_, nullptr)) {}

HistoryDb& HistoryDb::operator=(HistoryDb&& o) noexcept {
  // Moving an object onto itself would otherwise close the connection it is meant to keep.
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    select_ = std::exchange(o.select_, nullptr);
    insert_ = std::exchange(o.insert_, nullptr);
    begin_ = std::exchange(o.begin_, nullptr);
    commit_ = std::exchange(o.commit_, nullptr);
  }
  return *this;
}

HistoryDb::~HistoryDb() { close(); }

// Statements are finalized before the connection, since sqlite3_close_v2 puts off the real close
// while any remain. Finalizing null does nothing and the pointers are cleared, so a second call
// has no effect.
void HistoryDb::close() {
  for (sqlite3_stmt** s : {&select_, &insert_, &begin_, &commit_}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<HistoryDb> open_history_db(const std::filesystem::path& folder, const HistoryDbOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The return value of create_directories is false for a folder that already exists, so only ec
  // tells a failure.
  if (ec) {
    return err(kErrCreateDir + to_utf8_lossy(folder.string()) + ": " + os_error_text(ec.value()));
  }
  // The open below refuses a path through any link, so the folder's own path
  // (which the user may have put elsewhere through a link) is resolved first.
  // Absolute, too, so that the name can never be read as a "file:" URI with
  // options of its own.
  const std::filesystem::path real_folder = std::filesystem::canonical(folder, ec);
  if (ec) return err(kErrOpen + os_error_text(ec.value()));
  const std::string file_text = (real_folder / kHistoryDbFileName).string();
  if (!is_valid_utf8(file_text)) return err(std::string(kErrOpen) + "path is not valid UTF-8");
  if (Status s = refuse_linked_names(file_text); !s.ok()) return std::move(s).take_error();

  HistoryDb h;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(file_text.c_str(), &h.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite leaves the handle null when it can't allocate one; the text then comes from the
    // result code.
    std::string text = h.db_ ? db_error(h.db_) : sqlite3_errstr(rc);
    return err(kErrOpen + text);  // h's destructor closes the half-open handle
  }
  sqlite3_extended_result_codes(h.db_, 1);
  if (sqlite3_busy_timeout(h.db_, options.busy_timeout_ms) != SQLITE_OK) {
    return err(kErrBusyTimeout + db_error(h.db_));
  }
  if (Status s = exec(h.db_, "PRAGMA journal_mode=WAL"); !s.ok()) return err(kErrWal + s.error());
  // WAL mode is stored in the database file, but synchronous belongs to the connection and must be
  // set on every open.
  if (Status s = exec(h.db_, "PRAGMA synchronous=FULL"); !s.ok()) return err(kErrSynchronous + s.error());
  if (Status s = exec(h.db_, kCreateTable); !s.ok()) return err(kErrSchema + s.error());
  return h;
}

Status check_journal_name(std::string_view name) {
  const std::string whole(name);
  if (name.empty()) return err(kErrNameSuffix + whole);
  // Tested before the suffix, so "../x" is answered with the path text. Two dots are refused
  // anywhere, as in "a..b.jsonl".
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return err(kErrNamePath + whole);
  }
  // The size test must come first: for "abc", 3 - 6 wraps to a huge position and substr would
  // throw.
  if (name.size() < 6 || name.substr(name.size() - 6) != ".jsonl") return err(kErrNameSuffix + whole);
  if (!check_batch_id_syntax(name.substr(0, name.size() - 6))) return err(kErrNameStem + whole);
  return ok_status();
}

Result<bool> insert_history_record(HistoryDb& h, std::string_view name, uint64_t line_no,
                                   const JournalRecord& record) {
  if (Status s = check_journal_name(name); !s.ok()) return std::move(s).take_error();
  // Lines count from 1, and SQLite integers are signed 64-bit: INT64_MAX still fits, while one
  // more would be stored as a negative number.
  if (line_no == 0 || line_no > static_cast<uint64_t>(INT64_MAX)) {
    return err(kErrLineNo + std::to_string(line_no));
  }
  const std::string payload = serialize_journal_record(record);
  // The kind column is the "kind" member the serializer wrote into the
  // payload (the same tag), so a row can never disagree with its own payload;
  // taking it from the record spares reading every payload back.
  const std::string_view kind = journal_record_kind(record);

  // Looks first, so a repeated line returns false and a differing one returns the conflict text,
  // both without trying an insert.
  Result<StoredRow> stored = HistoryDbAccess::compare_stored(h, name, line_no, payload);
  if (!stored.ok()) return std::move(stored).take_error();
  if (*stored == StoredRow::kIdentical) return false;

  std::string why;
  if (HistoryDbAccess::insert_row(h, name, line_no, kind, payload, static_cast<int64_t>(now_ms()), why) !=
      SQLITE_DONE) {
    return err(kErrInsert + why);
  }
  return true;
}

Status mirror_in_transaction(HistoryDb& h, std::string_view name, uint64_t line_no,
                             const JournalRecord& record) {
  sqlite3* db = h.handle();
  // One mirror per journal line: BEGIN and COMMIT are prepared once per
  // connection rather than compiled for every line.
  if (Status s = HistoryDbAccess::begin_immediate(h); !s.ok()) {
    // A failed BEGIN has opened nothing, so there is nothing to roll back.
    return err(kErrBegin + s.error());
  }
  Result<bool> r = insert_history_record(h, name, line_no, record);
  if (!r.ok()) {
    rollback_if_open(db);
    return std::move(r).take_error();
  }
  // Reached for an identical row too; that transaction wrote nothing, and the caller gets the same
  // success as for a new row.
  Status committed = HistoryDbAccess::commit(h);
  // A commit that leaves the transaction open is rolled back.
  rollback_if_open(db);
  if (!committed.ok()) return err(kErrCommit + committed.error());
  return ok_status();
}

std::string format_mirror_error(std::string_view text) { return kMirrorFailed + std::string(text); }

}  // namespace brindle
