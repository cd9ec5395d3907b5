#include "engine/store/history_db.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <system_error>

#include "common/fill_text.h"
#include "common/os_error.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "common/time_util.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "platform/file_util.h"
#include "engine/store/journal_file.h"
#include "engine/store/journal_text.h"
#include "engine/store/stored_form.h"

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

enum class StoredRow { kAbsent, kIdentical };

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

struct HistoryDbAccess {
  static Status begin_immediate(HistoryDb& h) { return run_cached(h.db_, h.begin_, "BEGIN IMMEDIATE"); }
  static Status commit(HistoryDb& h) { return run_cached(h.db_, h.commit_, "COMMIT"); }

  // Runs a statement without parameters or rows through its cached slot.
  static Status run_cached(sqlite3* db, sqlite3_stmt*& slot, const char* sql) {
    Result<sqlite3_stmt*> stmt = cached(db, slot, sql);
    if (!stmt.ok()) return std::move(stmt).take_error();
    StmtReset reset{*stmt};
    if (sqlite3_step(*stmt) != SQLITE_DONE) return err(db_error(db));
    return ok_status();
  }

  // Looks up the row of (name, line_no): absent, or identical to `payload`;
  // a different stored payload is the immutable conflict. Reads only.
  static Result<StoredRow> compare_stored(HistoryDb& h, std::string_view name, uint64_t line_no,
                                          std::string_view payload) {
    sqlite3* db = h.db_;
    Result<sqlite3_stmt*> sel = cached(db, h.select_, kSelectPayload);
    if (!sel.ok()) return err(kErrQuery + sel.error());
    StmtReset reset{*sel};
    if (!bind_text(*sel, 1, name) ||
        sqlite3_bind_int64(*sel, 2, static_cast<sqlite3_int64>(line_no)) != SQLITE_OK) {
      return err(kErrQuery + db_error(db));
    }
    const int rc = sqlite3_step(*sel);
    if (rc == SQLITE_DONE) return StoredRow::kAbsent;
    if (rc != SQLITE_ROW) return err(kErrQuery + db_error(db));
    if (sqlite3_column_type(*sel, 0) != SQLITE_TEXT) {
      return err(std::string(kErrQuery) + "payload_json is not text");
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(*sel, 0));
    const std::string_view stored(p, static_cast<size_t>(sqlite3_column_bytes(*sel, 0)));
    if (stored == payload) return StoredRow::kIdentical;
    return err(conflict_text(name, line_no));
  }

  // Runs the cached insert of one row. SQLITE_DONE, or the failing result
  // code with the connection's message in `why`.
  static int insert_row(HistoryDb& h, std::string_view name, uint64_t line_no, std::string_view kind,
                        std::string_view payload, int64_t recorded_at, std::string& why) {
    Result<sqlite3_stmt*> ins = cached(h.db_, h.insert_, kInsertRow);
    if (!ins.ok()) {
      why = ins.error();
      return SQLITE_ERROR;
    }
    StmtReset reset{*ins};
    int rc = SQLITE_ERROR;
    if (bind_text(*ins, 1, name) && sqlite3_bind_int64(*ins, 2, static_cast<sqlite3_int64>(line_no)) == SQLITE_OK &&
        bind_text(*ins, 3, kind) && bind_text(*ins, 4, payload) &&
        sqlite3_bind_int64(*ins, 5, static_cast<sqlite3_int64>(recorded_at)) == SQLITE_OK) {
      rc = sqlite3_step(*ins);
    }
    if (rc != SQLITE_DONE) why = db_error(h.db_);
    return rc;
  }

  // Inside a write transaction: inserts the row, or, when its key is taken
  // already, verifies the stored row as compare_stored does. True when
  // inserted. The same outcome as looking first, at one statement per row
  // where the row is new.
  static Result<bool> insert_or_verify(HistoryDb& h, std::string_view name, uint64_t line_no, std::string_view kind,
                                       std::string_view payload, int64_t recorded_at) {
    std::string why;
    const int rc = insert_row(h, name, line_no, kind, payload, recorded_at, why);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_CONSTRAINT_PRIMARYKEY) return err(kErrInsert + why);
    Result<StoredRow> stored = compare_stored(h, name, line_no, payload);
    if (!stored.ok()) return std::move(stored).take_error();
    if (*stored == StoredRow::kAbsent) return err(kErrInsert + why);
    return false;
  }
};

HistoryDb::HistoryDb(HistoryDb&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      select_(std::exchange(o.select_, nullptr)),
      insert_(std::exchange(o.insert_, nullptr)),
      begin_(std::exchange(o.begin_, nullptr)),
      commit_(std::exchange(o.commit_, nullptr)) {}

HistoryDb& HistoryDb::operator=(HistoryDb&& o) noexcept {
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
  // The kind column is the "kind" member the serializer wrote into the
  // payload (the same tag), so a row can never disagree with its own payload;
  // taking it from the record spares reading every payload back.
  const std::string_view kind = journal_record_kind(record);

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
    return err(kErrBegin + s.error());
  }
  Result<bool> r = insert_history_record(h, name, line_no, record);
  if (!r.ok()) {
    rollback_if_open(db);
    return std::move(r).take_error();
  }
  Status committed = HistoryDbAccess::commit(h);
  // A commit that leaves the transaction open is rolled back.
  rollback_if_open(db);
  if (!committed.ok()) return err(kErrCommit + committed.error());
  return ok_status();
}

std::string format_mirror_error(std::string_view text) { return kMirrorFailed + std::string(text); }

namespace {

// The import's own bookkeeping, beside rename_records and never joined to it.
constexpr const char* kCreateImportState =
    "CREATE TABLE IF NOT EXISTS journal_import_state (journal_name TEXT NOT NULL PRIMARY KEY,"
    "checked_bytes INTEGER NOT NULL,checked_lines INTEGER NOT NULL,checked_sha256 BLOB NOT NULL,"
    "file_dev INTEGER NOT NULL,file_ino INTEGER NOT NULL,file_size INTEGER NOT NULL,"
    "file_mtime_ns INTEGER NOT NULL,file_ctime_ns INTEGER NOT NULL,status_settled INTEGER NOT NULL) "
    "WITHOUT ROWID";
constexpr const char* kSelectImportState =
    "SELECT checked_bytes, checked_lines, checked_sha256, file_dev, file_ino, file_size, file_mtime_ns, "
    "file_ctime_ns, status_settled FROM journal_import_state WHERE journal_name = ?1";
constexpr const char* kSaveImportState =
    "INSERT OR REPLACE INTO journal_import_state (journal_name, checked_bytes, checked_lines, "
    "checked_sha256, file_dev, file_ino, file_size, file_mtime_ns, file_ctime_ns, status_settled) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

using Sha256 = std::array<unsigned char, 32>;

struct FileStatus {
  int64_t dev = 0;
  int64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStatus&) const = default;
};

int64_t to_ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileStatus file_status(const struct stat& st) {
  return FileStatus{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                    static_cast<int64_t>(st.st_size), to_ns(st.st_mtim), to_ns(st.st_ctim)};
}

int64_t realtime_ns() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return to_ns(now);
}

// What an earlier import established about one journal file.
// Invariant: the first checked_bytes bytes of the file it saw end at a line
// feed (or are none), hold checked_lines lines, hash to checked_sha256, and
// every non-blank line among them parsed and matched its row. When settled,
// the whole file, as `status` describes it, had been checked.
struct ImportMark {
  uint64_t checked_bytes = 0;
  uint64_t checked_lines = 0;
  Sha256 checked_sha256{};
  FileStatus status;
  bool settled = false;
  bool operator==(const ImportMark&) const = default;
};

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using OwnedStmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx new_sha256() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return nullptr;
  return ctx;
}

bool sha256_update(const MdCtx& ctx, std::string_view bytes) {
  return EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1;
}

// The digest of what was fed so far; ctx stays usable for more.
std::optional<Sha256> sha256_so_far(const MdCtx& ctx) {
  MdCtx copy(EVP_MD_CTX_new());
  Sha256 out{};
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::string read_failure(const std::filesystem::path& path, const std::string& why) {
  return kErrReadJournal + to_utf8_lossy(path.string()) + ": " + why;
}

// A journal opened for the import, with its status before it is read.
struct OpenedJournal {
  UniqueFd fd;
  struct stat before {};
  // Taken before the file is looked at: any later change of it gets a
  // change time no earlier than this, give or take one clock tick.
  int64_t looked_at_ns = 0;
};

Result<OpenedJournal> open_journal(const std::filesystem::path& path) {
  OpenedJournal j;
  j.looked_at_ns = realtime_ns();
  j.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!j.fd) return err(read_failure(path, os_error_text(errno)));
  if (::fstat(j.fd.get(), &j.before) != 0) return err(read_failure(path, os_error_text(errno)));
  if (S_ISDIR(j.before.st_mode)) return err(read_failure(path, os_error_text(EISDIR)));
  if (!S_ISREG(j.before.st_mode)) return err(read_failure(path, os_error_text(EINVAL)));
  if (static_cast<uint64_t>(j.before.st_size) > kMaxJournalBytes) {
    return err(read_failure(path, fill_text(kJournalTooLargeText, std::to_string(j.before.st_size),
                                            std::to_string(kMaxJournalBytes))));
  }
  return j;
}

// A settled mark whose status the file still has stands for the whole file.
bool unchanged_since(const std::optional<ImportMark>& mark, const struct stat& now) {
  return mark && mark->settled && mark->status == file_status(now);
}

struct ReadJournal {
  std::string text;
  FileStatus after;
  bool status_held = false;  // the status did not change while the file was read
};

Result<ReadJournal> read_journal(const std::filesystem::path& path, const OpenedJournal& j) {
  ReadJournal r;
  r.text.reserve(static_cast<size_t>(j.before.st_size));
  if (const int e = read_all(j.fd.get(), r.text); e != 0) return err(read_failure(path, os_error_text(e)));
  struct stat after {};
  r.status_held = ::fstat(j.fd.get(), &after) == 0 && file_status(j.before) == file_status(after) &&
                  r.text.size() == static_cast<uint64_t>(j.before.st_size);
  r.after = file_status(after);
  return r;
}

// Where checking starts: after the prefix an earlier import checked when its
// bytes are still exactly those, else at the first line. `sha` has been fed
// the bytes before `start` (null when no digest can be made).
struct ResumePoint {
  uint64_t start = 0;
  uint64_t lines_before = 0;
  MdCtx sha;
};

ResumePoint resume_after_checked_prefix(const std::optional<ImportMark>& mark, std::string_view text) {
  ResumePoint p;
  p.sha = new_sha256();
  if (!p.sha || !mark || mark->checked_bytes > text.size()) return p;
  std::optional<Sha256> prefix;
  if (sha256_update(p.sha, text.substr(0, mark->checked_bytes))) prefix = sha256_so_far(p.sha);
  if (prefix && *prefix == mark->checked_sha256) {
    p.start = mark->checked_bytes;
    p.lines_before = mark->checked_lines;
  } else {
    p.sha = new_sha256();
  }
  return p;
}

// One line's row: the record's kind and its stored form. A line that is its
// stored form already is used as it is; any other is read by the strict
// reader and written again.
class LineRow {
 public:
  // An empty text, or the strict reader's message.
  std::string read(std::string_view line) {
    if (std::optional<std::string_view> kind = stored_form_kind(line)) {
      kind_ = *kind;
      line_ = line;
      return {};
    }
    Result<JournalRecord> rec = parse_journal_line(line);
    if (!rec.ok()) return rec.error();
    kind_ = journal_record_kind(*rec);
    rewritten_ = serialize_journal_record(*rec);
    return {};
  }
  std::string_view kind() const { return kind_; }
  std::string_view payload() const { return rewritten_.empty() ? line_ : std::string_view(rewritten_); }

 private:
  std::string_view kind_;
  std::string_view line_;
  std::string rewritten_;  // never empty once written: a record is at least "{}"
};

class ImportRun {
 public:
  ImportRun(HistoryDb& h, const HistoryDbOptions& options, ImportStats& stats)
      : h_(h), db_(h.handle()), settle_ns_(options.settle_ms * 1'000'000), stats_(stats) {
    // Without the side table every journal is simply checked in full.
    sqlite3_stmt* s = nullptr;
    if (exec(db_, kCreateImportState).ok() &&
        sqlite3_prepare_v3(db_, kSelectImportState, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) == SQLITE_OK) {
      select_mark_.reset(s);
    }
  }

  // Mirrors one journal file; an empty text means success.
  std::string import_file(const std::filesystem::path& path);

  // Records the marks of this run's successful files; failures are dropped
  // (those files are only checked again next time).
  void save_marks();

  // The journals that passed on their status alone, with that status, in
  // the order they were imported.
  const std::vector<std::pair<std::string, FileStatus>>& unchanged() const { return unchanged_; }

 private:
  std::optional<ImportMark> load_mark(const std::string& name);
  // Checks the lines of `text`, numbered from first_line_no, against the
  // database and inserts those without a row, all or nothing.
  std::string mirror_lines(const std::filesystem::path& path, const std::string& name, std::string_view text,
                           uint64_t first_line_no);
  // Keeps, to be saved at the end of the run, what this import established
  // about the file: the checked prefix now reaches the last line feed of
  // `rest`. An unterminated last line may still be growing and is checked
  // again next time.
  void remember_checked(const std::string& name, const std::optional<ImportMark>& previous, ResumePoint resume,
                        std::string_view rest, const ReadJournal& read, int64_t looked_at_ns);
  // Ends whatever transaction is open and passes `failure` on.
  std::string abandon(std::string failure) {
    rollback_if_open(db_);
    return failure;
  }

  HistoryDb& h_;
  sqlite3* db_;
  const int64_t settle_ns_;
  ImportStats& stats_;
  OwnedStmt select_mark_;
  std::vector<std::pair<std::string, ImportMark>> marks_to_save_;
  std::vector<std::pair<std::string, FileStatus>> unchanged_;
};

std::optional<ImportMark> ImportRun::load_mark(const std::string& name) {
  sqlite3_stmt* s = select_mark_.get();
  if (s == nullptr) return std::nullopt;
  StmtReset reset{s};
  if (!bind_text(s, 1, name) || sqlite3_step(s) != SQLITE_ROW) return std::nullopt;
  ImportMark m;
  const int64_t bytes = sqlite3_column_int64(s, 0);
  const int64_t lines = sqlite3_column_int64(s, 1);
  if (bytes < 0 || lines < 0 || sqlite3_column_type(s, 2) != SQLITE_BLOB ||
      sqlite3_column_bytes(s, 2) != static_cast<int>(m.checked_sha256.size())) {
    return std::nullopt;
  }
  m.checked_bytes = static_cast<uint64_t>(bytes);
  m.checked_lines = static_cast<uint64_t>(lines);
  std::memcpy(m.checked_sha256.data(), sqlite3_column_blob(s, 2), m.checked_sha256.size());
  m.status = FileStatus{sqlite3_column_int64(s, 3), sqlite3_column_int64(s, 4), sqlite3_column_int64(s, 5),
                        sqlite3_column_int64(s, 6), sqlite3_column_int64(s, 7)};
  m.settled = sqlite3_column_int64(s, 8) == 1;
  return m;
}

// Rows already there are verified in a read transaction, which never blocks
// the writer of a running batch (WAL). From the first line without a row on,
// the rest of the file runs in one write transaction that inserts each new
// row and verifies any row another connection put there meanwhile; the rows
// of that transaction share one recorded_at, the time it started inserting.
std::string ImportRun::mirror_lines(const std::filesystem::path& path, const std::string& name,
                                    std::string_view text, uint64_t first_line_no) {
  const std::vector<std::string_view> lines = split_journal_lines(text);
  bool writing = false;
  int64_t recorded_at = 0;
  uint64_t inserted = 0;
  if (Status s = exec(db_, "BEGIN"); !s.ok()) return kErrBegin + s.error();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (is_blank(lines[i])) continue;
    const uint64_t line_no = first_line_no + i;
    ++stats_.lines_checked;
    LineRow row;
    if (std::string why = row.read(lines[i]); !why.empty()) {
      return abandon(format_line_parse_error(path, line_no, why));
    }
    if (!writing) {
      Result<StoredRow> stored = HistoryDbAccess::compare_stored(h_, name, line_no, row.payload());
      if (!stored.ok()) return abandon(stored.error());
      if (*stored == StoredRow::kIdentical) continue;
      rollback_if_open(db_);  // ends the read transaction; nothing was written
      if (Status s = HistoryDbAccess::begin_immediate(h_); !s.ok()) return kErrBegin + s.error();
      writing = true;
      recorded_at = static_cast<int64_t>(now_ms());
    }
    Result<bool> r = HistoryDbAccess::insert_or_verify(h_, name, line_no, row.kind(), row.payload(), recorded_at);
    if (!r.ok()) return abandon(r.error());
    inserted += *r ? 1 : 0;
  }
  if (!writing) return abandon({});
  if (Status s = commit(db_); !s.ok()) return s.error();
  stats_.rows_inserted += inserted;
  return {};
}

void ImportRun::remember_checked(const std::string& name, const std::optional<ImportMark>& previous,
                                 ResumePoint resume, std::string_view rest, const ReadJournal& read,
                                 int64_t looked_at_ns) {
  const size_t last_lf = rest.rfind('\n');
  const std::string_view newly = last_lf == std::string_view::npos ? std::string_view() : rest.substr(0, last_lf + 1);
  if (!resume.sha || !sha256_update(resume.sha, newly)) return;
  std::optional<Sha256> digest = sha256_so_far(resume.sha);
  if (!digest) return;
  ImportMark next;
  next.checked_bytes = resume.start + newly.size();
  next.checked_lines = resume.lines_before + static_cast<uint64_t>(std::count(newly.begin(), newly.end(), '\n'));
  next.checked_sha256 = *digest;
  next.status = read.after;
  const int64_t newest_change = std::max(next.status.mtime_ns, next.status.ctime_ns);
  next.settled = read.status_held && newest_change < looked_at_ns - settle_ns_;
  if (!previous || !(*previous == next)) marks_to_save_.emplace_back(name, next);
}

std::string ImportRun::import_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (!is_valid_utf8(name)) return kErrFileName + to_utf8_lossy(path.string());
  if (Status s = check_journal_name(name); !s.ok()) return s.error();

  Result<OpenedJournal> opened = open_journal(path);
  if (!opened.ok()) return opened.error();
  const std::optional<ImportMark> mark = load_mark(name);
  if (unchanged_since(mark, opened->before)) {
    ++stats_.files_unchanged;
    unchanged_.emplace_back(name, file_status(opened->before));
    return {};
  }
  Result<ReadJournal> read = read_journal(path, *opened);
  if (!read.ok()) return read.error();

  ResumePoint resume = resume_after_checked_prefix(mark, read->text);
  const std::string_view rest = std::string_view(read->text).substr(resume.start);
  // The checked prefix ends at a line feed, so the rest is valid UTF-8 on
  // its own exactly when the whole file is.
  if (!is_valid_utf8(rest)) return read_failure(path, kInvalidUtf8Text);
  if (std::string failure = mirror_lines(path, name, rest, resume.lines_before + 1); !failure.empty()) return failure;
  remember_checked(name, mark, std::move(resume), rest, *read, opened->looked_at_ns);
  return {};
}

void ImportRun::save_marks() {
  if (marks_to_save_.empty() || !select_mark_) return;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, kSaveImportState, -1, &raw, nullptr) != SQLITE_OK) return;
  OwnedStmt save(raw);
  if (!exec(db_, "BEGIN IMMEDIATE").ok()) return;
  for (const auto& [name, m] : marks_to_save_) {
    StmtReset reset{raw};
    const bool bound =
        bind_text(raw, 1, name) && sqlite3_bind_int64(raw, 2, static_cast<sqlite3_int64>(m.checked_bytes)) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 3, static_cast<sqlite3_int64>(m.checked_lines)) == SQLITE_OK &&
        sqlite3_bind_blob(raw, 4, m.checked_sha256.data(), static_cast<int>(m.checked_sha256.size()),
                          SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 5, m.status.dev) == SQLITE_OK && sqlite3_bind_int64(raw, 6, m.status.ino) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 7, m.status.size) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 8, m.status.mtime_ns) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 9, m.status.ctime_ns) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 10, m.settled ? 1 : 0) == SQLITE_OK;
    if (!bound || sqlite3_step(raw) != SQLITE_DONE) {
      rollback_if_open(db_);
      return;
    }
  }
  (void)commit(db_);
}

}  // namespace

namespace {

// One look at what an import depends on besides the database's content.
// Statuses are lstat's: a name that became a link is a change too.
struct FolderState {
  std::vector<std::pair<std::string, FileStatus>> journals;  // byte order of names
  std::optional<FileStatus> db;                              // nullopt: absent
  std::optional<FileStatus> wal;
  bool operator==(const FolderState&) const = default;
};

// False when the name could not be looked at (other than being absent).
bool look_at_name(const std::string& path, std::optional<FileStatus>& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    out = file_status(st);
    return true;
  }
  out.reset();
  return errno == ENOENT;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool look_at_database(const std::filesystem::path& folder, FolderState& s) {
  const std::string db = (folder / kHistoryDbFileName).string();
  return look_at_name(db, s.db) && look_at_name(db + "-wal", s.wal);
}

// The journals as the import's listing takes them: every regular file with
// the journal extension, links left out. nullopt when the folder or an entry
// cannot be read; the full import then says why.
std::optional<FolderState> look_at_folder(const std::filesystem::path& folder,
                                          const std::vector<ListedEntry>* listed) {
  FolderState s;
  if (!look_at_database(folder, s)) return std::nullopt;
  if (listed != nullptr) {
    for (const ListedEntry& e : *listed) {
      if (!has_journal_extension(e.name)) continue;
      if (e.status) {
        if (!e.status->regular) continue;
        const ListedEntryStatus& x = *e.status;
        s.journals.emplace_back(e.name, FileStatus{x.dev, x.ino, x.size, x.mtime_ns, x.ctime_ns});
        continue;
      }
      struct stat st {};
      if (::lstat((folder / e.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      s.journals.emplace_back(e.name, file_status(st));
    }
    std::sort(s.journals.begin(), s.journals.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return s;
  }
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  const int dfd = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    const std::string_view name(e->d_name);
    if (!has_journal_extension(name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    s.journals.emplace_back(std::string(name), file_status(st));
  }
  std::sort(s.journals.begin(), s.journals.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return s;
}

// Per folder, the state the last import found when that import qualified
// (see import_journal_dir); absent after one that did not. Every kept state
// stands for an import that answered no text and changed nothing.
class LastImportMemo {
 public:
  static LastImportMemo& process_wide() {
    static LastImportMemo* memo = new LastImportMemo;  // never destroyed: imports may run at exit
    return *memo;
  }
  bool matches(const std::string& folder, const FolderState& now) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = last_.find(folder);
    return it != last_.end() && it->second == now;
  }
  void keep(const std::string& folder, FolderState state) {
    std::lock_guard<std::mutex> lock(mu_);
    last_[folder] = std::move(state);
  }
  void forget(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mu_);
    last_.erase(folder);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, FolderState> last_;
};

struct FullImport {
  std::vector<std::string> failures;
  size_t candidates = 0;
  std::vector<std::pair<std::string, FileStatus>> unchanged;
};

// The import itself; its connection is closed when it returns.
Result<FullImport> import_in_full(const std::filesystem::path& folder, const HistoryDbOptions& options,
                                  ImportStats& stats) {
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

  ImportRun run(h, options, stats);
  FullImport out;
  out.candidates = candidates.size();
  for (const auto& p : candidates) {
    if (std::string failure = run.import_file(p); !failure.empty()) out.failures.push_back(std::move(failure));
  }
  run.save_marks();
  out.unchanged = run.unchanged();
  return out;
}

}  // namespace

Result<std::vector<std::string>> import_journal_dir(const std::filesystem::path& folder,
                                                    const HistoryDbOptions& options, ImportStats* stats,
                                                    const std::vector<ListedEntry>* listed) {
  ImportStats ignored;
  ImportStats& counts = stats ? *stats : ignored;
  LastImportMemo& memo = LastImportMemo::process_wide();
  const std::string key = folder.string();
  std::optional<FolderState> before = look_at_folder(folder, listed);
  if (options.reuse_unchanged_folder && before && memo.matches(key, *before)) {
    counts.folder_unchanged = true;
    counts.files_unchanged += before->journals.size();
    return std::vector<std::string>{};
  }

  Result<FullImport> full = import_in_full(folder, options, counts);
  // Qualifies: every journal the import listed passed on a settled status,
  // which is the status looked at before (so nothing came or went between),
  // and the database files were the same before the open as after the close,
  // so no other writer and no user touched them while the import read them.
  FolderState after;
  const bool qualifies = full.ok() && full->failures.empty() && before &&
                         full->unchanged.size() == full->candidates && full->unchanged == before->journals &&
                         look_at_database(folder, after) && after.db && after.db == before->db &&
                         after.wal == before->wal;
  if (qualifies) {
    memo.keep(key, std::move(*before));
  } else {
    memo.forget(key);
  }
  if (!full.ok()) return std::move(full).take_error();
  return std::move(full->failures);
}

std::vector<std::string> migrate_journals_to_history(const std::filesystem::path& folder,
                                                     const HistoryDbOptions& options) {
  Result<std::vector<std::string>> r = import_journal_dir(folder, options);
  if (!r.ok()) return {kMigrateFailed + r.error()};
  return std::move(r).value();
}

}  // namespace brindle
