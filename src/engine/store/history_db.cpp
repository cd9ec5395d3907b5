#include "engine/store/history_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/os_error.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "common/time_util.h"
#include "common/utf8.h"
#include "engine/store/journal_file.h"
#include "engine/store/journal_text.h"

namespace brindle {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS rename_records (journal_name TEXT NOT NULL,line_no INTEGER NOT "
    "NULL,kind TEXT NOT NULL,payload_json TEXT NOT NULL,recorded_at INTEGER NOT NULL,PRIMARY "
    "KEY(journal_name, line_no));";
constexpr const char* kSelectPayload =
    "SELECT payload_json FROM rename_records WHERE journal_name = ?1 AND line_no = ?2";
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
constexpr const char* kErrReadBack = "记录回读失败: ";
constexpr const char* kErrQuery = "查询既有记录失败: ";
constexpr const char* kErrInsert = "插入记录失败: ";
constexpr const char* kErrBegin = "开启事务失败: ";
constexpr const char* kErrCommit = "提交事务失败: ";
constexpr const char* kMirrorFailed = "历史数据库写入失败（journal 已保留）: ";
constexpr const char* kErrListDir = "读取目录失败 ";
constexpr const char* kErrFileName = "无法取得文件名: ";
constexpr const char* kErrReadJournal = "读取 journal 失败 ";
constexpr const char* kMigrateFailed = "历史数据库迁移失败（原始日志保留）: ";

std::string conflict_text(std::string_view name, uint64_t line_no) {
  return "不可变冲突: " + std::string(name) + ":" + std::to_string(line_no) +
         " 已存在不同 payload，保留旧数据";
}

std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

Status exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return err(db_error(db));
  return ok_status();
}

bool in_transaction(sqlite3* db) { return sqlite3_get_autocommit(db) == 0; }

void rollback_if_open(sqlite3* db) {
  if (in_transaction(db)) (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// COMMIT; a commit that leaves the transaction open is rolled back.
Status commit(sqlite3* db) {
  Status s = exec(db, "COMMIT");
  rollback_if_open(db);
  if (!s.ok()) return err(kErrCommit + s.error());
  return ok_status();
}

// Leaves a cached statement reusable whichever way its use ends.
struct StmtReset {
  sqlite3_stmt* stmt;
  ~StmtReset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

Result<sqlite3_stmt*> cached(sqlite3* db, sqlite3_stmt*& slot, const char* sql) {
  if (slot == nullptr &&
      sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK) {
    slot = nullptr;
    return err(db_error(db));
  }
  return slot;
}

bool bind_text(sqlite3_stmt* s, int i, std::string_view v) {
  return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

}  // namespace

HistoryDb::HistoryDb(HistoryDb&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      select_(std::exchange(o.select_, nullptr)),
      insert_(std::exchange(o.insert_, nullptr)) {}

HistoryDb& HistoryDb::operator=(HistoryDb&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    select_ = std::exchange(o.select_, nullptr);
    insert_ = std::exchange(o.insert_, nullptr);
  }
  return *this;
}

HistoryDb::~HistoryDb() { close(); }

void HistoryDb::close() {
  sqlite3_finalize(select_);
  sqlite3_finalize(insert_);
  select_ = insert_ = nullptr;
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<HistoryDb> open_history_db(const std::filesystem::path& folder, const HistoryDbOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return err(kErrCreateDir + to_utf8_lossy(folder.string()) + ": " + os_error_text(ec.value()));
  }
  // Absolute, so that the name can never be read as a "file:" URI with
  // options of its own.
  std::filesystem::path file = std::filesystem::absolute(folder / kHistoryDbFileName, ec);
  if (ec) return err(kErrOpen + os_error_text(ec.value()));
  const std::string file_text = file.string();
  if (!is_valid_utf8(file_text)) return err(std::string(kErrOpen) + "path is not valid UTF-8");

  HistoryDb h;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file_text.c_str(), &h.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = h.db_ ? db_error(h.db_) : sqlite3_errstr(rc);
    return err(kErrOpen + text);  // h's destructor closes the half-open handle
  }
  sqlite3_extended_result_codes(h.db_, 1);
  if (sqlite3_busy_timeout(h.db_, options.busy_timeout_ms) != SQLITE_OK) {
    return err(kErrBusyTimeout + db_error(h.db_));
  }
  if (Status s = exec(h.db_, "PRAGMA journal_mode=WAL"); !s.ok()) return err(kErrWal + s.error());
  if (Status s = exec(h.db_, "PRAGMA synchronous=FULL"); !s.ok()) return err(kErrSynchronous + s.error());
  if (Status s = exec(h.db_, kCreateTable); !s.ok()) return err(kErrSchema + s.error());
  return h;
}

Status check_journal_name(std::string_view name) {
  const std::string whole(name);
  if (name.empty()) return err(kErrNameSuffix + whole);
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return err(kErrNamePath + whole);
  }
  if (name.size() < 6 || name.substr(name.size() - 6) != ".jsonl") return err(kErrNameSuffix + whole);
  if (!check_batch_id_syntax(name.substr(0, name.size() - 6))) return err(kErrNameStem + whole);
  return ok_status();
}

Result<bool> insert_history_record(HistoryDb& h, std::string_view name, uint64_t line_no,
                                   const JournalRecord& record) {
  if (Status s = check_journal_name(name); !s.ok()) return std::move(s).take_error();
  if (line_no == 0 || line_no > static_cast<uint64_t>(INT64_MAX)) {
    return err(kErrLineNo + std::to_string(line_no));
  }
  const std::string payload = serialize_journal_record(record);
  // The kind column is what the stored payload says, so a row can never
  // disagree with its own payload.
  std::string kind;
  {
    Result<Json> back = parse_strict_json(payload, 128);
    if (!back.ok()) return err(kErrReadBack + back.error());
    const Json& v = *back;
    if (v.is_object()) {
      auto it = v.find("kind");
      if (it != v.end() && it->is_string()) kind = it->get<std::string>();
    }
  }
  sqlite3* db = h.db_;
  const auto line = static_cast<sqlite3_int64>(line_no);

  Result<sqlite3_stmt*> sel = cached(db, h.select_, kSelectPayload);
  if (!sel.ok()) return err(kErrQuery + sel.error());
  {
    StmtReset reset{*sel};
    if (!bind_text(*sel, 1, name) || sqlite3_bind_int64(*sel, 2, line) != SQLITE_OK) {
      return err(kErrQuery + db_error(db));
    }
    const int rc = sqlite3_step(*sel);
    if (rc == SQLITE_ROW) {
      if (sqlite3_column_type(*sel, 0) != SQLITE_TEXT) {
        return err(std::string(kErrQuery) + "payload_json is not text");
      }
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(*sel, 0));
      const std::string_view stored(p, static_cast<size_t>(sqlite3_column_bytes(*sel, 0)));
      if (stored == payload) return false;
      return err(conflict_text(name, line_no));
    }
    if (rc != SQLITE_DONE) return err(kErrQuery + db_error(db));
  }

  Result<sqlite3_stmt*> ins = cached(db, h.insert_, kInsertRow);
  if (!ins.ok()) return err(kErrInsert + ins.error());
  StmtReset reset{*ins};
  if (!bind_text(*ins, 1, name) || sqlite3_bind_int64(*ins, 2, line) != SQLITE_OK ||
      !bind_text(*ins, 3, kind) || !bind_text(*ins, 4, payload) ||
      sqlite3_bind_int64(*ins, 5, static_cast<sqlite3_int64>(now_ms())) != SQLITE_OK) {
    return err(kErrInsert + db_error(db));
  }
  if (sqlite3_step(*ins) != SQLITE_DONE) return err(kErrInsert + db_error(db));
  return true;
}

Status mirror_in_transaction(HistoryDb& h, std::string_view name, uint64_t line_no,
                             const JournalRecord& record) {
  sqlite3* db = h.handle();
  if (Status s = exec(db, "BEGIN IMMEDIATE"); !s.ok()) return err(kErrBegin + s.error());
  Result<bool> r = insert_history_record(h, name, line_no, record);
  if (!r.ok()) {
    rollback_if_open(db);
    return std::move(r).take_error();
  }
  return commit(db);
}

std::string format_mirror_error(std::string_view text) { return kMirrorFailed + std::string(text); }

namespace {

// Mirrors one journal file in one transaction; an empty text means success.
std::string import_file(HistoryDb& h, const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (!is_valid_utf8(name)) return kErrFileName + to_utf8_lossy(path.string());
  if (Status s = check_journal_name(name); !s.ok()) return s.error();
  Result<std::string> text = read_utf8_file(path);
  if (!text.ok()) return kErrReadJournal + to_utf8_lossy(path.string()) + ": " + text.error();
  sqlite3* db = h.handle();
  if (Status s = exec(db, "BEGIN IMMEDIATE"); !s.ok()) return kErrBegin + s.error();
  const std::vector<std::string_view> lines = split_journal_lines(*text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (is_blank(lines[i])) continue;
    const uint64_t line_no = i + 1;
    Result<JournalRecord> rec = parse_journal_line(lines[i]);
    std::string failure;
    if (!rec.ok()) {
      failure = format_line_parse_error(path, line_no, rec.error());
    } else if (Result<bool> r = insert_history_record(h, name, line_no, *rec); !r.ok()) {
      failure = r.error();
    }
    if (!failure.empty()) {
      rollback_if_open(db);
      return failure;
    }
  }
  if (Status s = commit(db); !s.ok()) return s.error();
  return {};
}

}  // namespace

Result<std::vector<std::string>> import_journal_dir(const std::filesystem::path& folder,
                                                    const HistoryDbOptions& options) {
  Result<HistoryDb> opened = open_history_db(folder, options);
  if (!opened.ok()) return std::move(opened).take_error();
  HistoryDb& h = *opened;

  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return err(kErrListDir + to_utf8_lossy(folder.string()) + ": " + os_error_text(ec.value()));

  std::vector<std::filesystem::path> candidates;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    if (!has_journal_extension(p.filename().string())) continue;
    struct stat lst {}, st {};
    if (::lstat(p.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode)) continue;
    if (::stat(p.c_str(), &st) != 0) continue;
    // Only regular files: a FIFO would block the import for good.
    if (!S_ISREG(st.st_mode)) continue;
    candidates.push_back(p);
  }
  if (ec) return err(kErrListDir + to_utf8_lossy(folder.string()) + ": " + os_error_text(ec.value()));
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.native() < b.native(); });

  std::vector<std::string> failures;
  for (const auto& p : candidates) {
    if (std::string failure = import_file(h, p); !failure.empty()) failures.push_back(std::move(failure));
  }
  return failures;
}

std::vector<std::string> migrate_journals_to_history(const std::filesystem::path& folder,
                                                     const HistoryDbOptions& options) {
  Result<std::vector<std::string>> r = import_journal_dir(folder, options);
  if (!r.ok()) return {kMigrateFailed + r.error()};
  return std::move(r).value();
}

}  // namespace brindle
