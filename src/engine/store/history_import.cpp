#include "engine/store/history_import.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/fill_text.h"
#include "common/os_error.h"
#include "common/text.h"
#include "common/time_util.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "engine/store/history_db_internal.h"
#include "engine/store/journal_file.h"
#include "engine/store/journal_reader.h"
#include "engine/store/journal_text.h"
#include "engine/store/stored_form.h"
#include "platform/file_util.h"

namespace brindle {
namespace {

constexpr const char* kErrListDir = "读取目录失败 ";
constexpr const char* kErrFileName = "无法取得文件名: ";
constexpr const char* kErrReadJournal = "读取 journal 失败 ";
constexpr const char* kMigrateFailed = "历史数据库迁移失败（原始日志保留）: ";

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

// A status as the side table keeps it: device, inode, size and the two
// times of a regular file. The birth time is not kept, so a mark is
// compared with a look through this too.
EntryStat as_marked(const EntryStat& st) {
  EntryStat m;
  m.device = st.device;
  m.inode = st.inode;
  m.size = st.size;
  m.modified_ns = st.modified_ns;
  m.changed_ns = st.changed_ns;
  m.regular = true;
  return m;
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
  EntryStat status;  // as_marked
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
  OpenedJournalFile file;
  EntryStat before;
  // Taken before the file is looked at: any later change of it gets a
  // change time no earlier than this, give or take one clock tick.
  int64_t looked_at_ns = 0;
};

Result<OpenedJournal> open_journal(const std::filesystem::path& path) {
  OpenedJournal j;
  j.looked_at_ns = realtime_ns();
  Result<OpenedJournalFile> file = open_journal_file(path);
  if (!file) return err(read_failure(path, file.error()));
  j.file = std::move(*file);
  std::optional<EntryStat> before = stat_open_file(j.file.fd.get());
  if (!before) return err(read_failure(path, os_error_text(errno)));
  j.before = *before;
  return j;
}

// A settled mark whose status the file still has stands for the whole file.
bool unchanged_since(const std::optional<ImportMark>& mark, const EntryStat& now) {
  return mark && mark->settled && mark->status == as_marked(now);
}

struct ReadJournal {
  std::string text;
  EntryStat after;
  bool status_held = false;  // the status did not change while the file was read
};

// The whole file, read through JournalLineReader so that a file the program
// never wrote is refused at the first proof, before a row is made and
// without reading on: its lines past the bound would otherwise fill the
// database with millions of rows. The first non-blank line is judged by
// opens_journal as the journal reader judges it.
Result<ReadJournal> read_journal(const std::filesystem::path& path, const OpenedJournal& j) {
  ReadJournal r;
  JournalLineReader lines(j.file, &r.text, JournalReadFor::kImport);
  bool first = true;
  for (;;) {
    Result<std::optional<std::string_view>> line = lines.next();
    if (!line) return err(line.code(), read_failure(path, line.error()));
    if (!*line) break;
    if (!first || is_blank(**line)) continue;
    first = false;
    if (Result<JournalRecord> rec = parse_journal_line(**line);
        rec.ok() && !opens_journal(path.stem().string(), *rec)) {
      return err(ErrorCode::kCorrupt,
                 read_failure(path, fill_text(kJournalNotOpenedText, std::string(journal_record_kind(*rec)))));
    }
  }
  const std::optional<EntryStat> after = stat_open_file(j.file.fd.get());
  r.status_held = after && *after == j.before && r.text.size() == j.before.size;
  if (after) r.after = *after;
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

// The refusals the caller's own reading found (ListedEntry::refusal), by
// name, with the status each was found for.
using Refusals = std::unordered_map<std::string, std::pair<EntryStat, std::string>>;

class ImportRun {
 public:
  ImportRun(HistoryDb& h, const HistoryDbOptions& options, ImportStats& stats, Refusals refusals)
      : h_(h),
        db_(h.handle()),
        settle_ns_(options.settle_ms * 1'000'000),
        stats_(stats),
        refusals_(std::move(refusals)) {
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
  const std::vector<std::pair<std::string, EntryStat>>& unchanged() const { return unchanged_; }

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
  const Refusals refusals_;
  std::vector<std::pair<std::string, ImportMark>> marks_to_save_;
  std::vector<std::pair<std::string, EntryStat>> unchanged_;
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
  EntryStat st;
  st.device = static_cast<uint64_t>(sqlite3_column_int64(s, 3));
  st.inode = static_cast<uint64_t>(sqlite3_column_int64(s, 4));
  st.size = static_cast<uint64_t>(sqlite3_column_int64(s, 5));
  st.modified_ns = sqlite3_column_int64(s, 6);
  st.changed_ns = sqlite3_column_int64(s, 7);
  m.status = as_marked(st);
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
  next.status = as_marked(read.after);
  next.settled = read.status_held && settled(read.after, looked_at_ns, settle_ns_);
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
    unchanged_.emplace_back(name, opened->before);
    return {};
  }
  // The caller's reading proved this very file (same status) never written
  // by the program: the answer is that proof, without reading it again.
  if (const auto refused = refusals_.find(name);
      refused != refusals_.end() && as_marked(refused->second.first) == as_marked(opened->before)) {
    return read_failure(path, refused->second.second);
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
        sqlite3_bind_int64(raw, 5, static_cast<sqlite3_int64>(m.status.device)) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 6, static_cast<sqlite3_int64>(m.status.inode)) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 7, static_cast<sqlite3_int64>(m.status.size)) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 8, m.status.modified_ns) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 9, m.status.changed_ns) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 10, m.settled ? 1 : 0) == SQLITE_OK;
    if (!bound || sqlite3_step(raw) != SQLITE_DONE) {
      rollback_if_open(db_);
      return;
    }
  }
  (void)commit(db_);
}

// A journal of the folder as the import takes it, with the status found.
using JournalLook = std::pair<std::string, EntryStat>;

// The folder's journals as the import takes them: every regular file with
// the journal extension, links left out, in byte order of names. With
// `listed` (the caller's listing, see import_journal_dir), its names and
// the statuses it took stand for a listing of the folder. Returns 0 or the
// errno of the listing.
int list_journal_files(const std::filesystem::path& folder, const std::vector<ListedEntry>* listed,
                       std::vector<JournalLook>& out) {
  out.clear();
  auto take = [&out](const std::string& name, const std::optional<EntryStat>& st) {
    // Only regular files: a FIFO would block the import for good.
    if (st && st->regular) out.emplace_back(name, *st);
  };
  if (listed != nullptr) {
    for (const ListedEntry& e : *listed) {
      if (has_journal_extension(e.name)) take(e.name, e.status ? e.status : stat_entry(folder, e.name));
    }
  } else {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno;
    std::vector<std::string> names;
    if (const int e = list_folder(dir.get(), names); e != 0) return e;
    for (const std::string& name : names) {
      if (has_journal_extension(name)) take(name, stat_entry_at(dir.get(), name.c_str()));
    }
  }
  std::sort(out.begin(), out.end(), [](const JournalLook& a, const JournalLook& b) { return a.first < b.first; });
  return 0;
}

// One look at what an import depends on besides the database's content.
// Statuses do not follow links: a name that became a link is a change too.
struct FolderState {
  std::vector<JournalLook> journals;  // byte order of names
  std::optional<EntryStat> db;        // nullopt: absent
  std::optional<EntryStat> wal;
  bool operator==(const FolderState&) const = default;
};

// False when the name could not be looked at (other than being absent).
bool look_at_name(const std::filesystem::path& folder, const std::string& name, std::optional<EntryStat>& out) {
  out = stat_entry(folder, name);
  return out || errno == ENOENT;
}

bool look_at_database(const std::filesystem::path& folder, FolderState& s) {
  const std::string db = kHistoryDbFileName;
  return look_at_name(folder, db, s.db) && look_at_name(folder, db + "-wal", s.wal);
}

// nullopt when the folder or the database cannot be looked at; the full
// import then says why.
std::optional<FolderState> look_at_folder(const std::filesystem::path& folder,
                                          const std::vector<ListedEntry>* listed) {
  FolderState s;
  if (!look_at_database(folder, s) || list_journal_files(folder, listed, s.journals) != 0) return std::nullopt;
  return s;
}

// Per folder, the state the last import found when that import qualified
// (see import_journal_dir); absent after one that did not. Every kept state
// stands for an import that answered no text and changed nothing.
class LastImportMemo {
 public:
  static LastImportMemo& process_wide() {
    static LastImportMemo* memo = new LastImportMemo;  // never freed: see BatchSummaryCache::process_wide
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
  std::vector<JournalLook> unchanged;
};

// The import itself; its connection is closed when it returns.
Result<FullImport> import_in_full(const std::filesystem::path& folder, const HistoryDbOptions& options,
                                  ImportStats& stats, const std::vector<ListedEntry>* listed) {
  Result<HistoryDb> opened = open_history_db(folder, options);
  if (!opened.ok()) return std::move(opened).take_error();
  HistoryDb& h = *opened;

  // Listed again, not taken from the memo's look: a journal gone since then
  // is no failure.
  std::vector<JournalLook> candidates;
  if (const int e = list_journal_files(folder, nullptr, candidates); e != 0) {
    return err(kErrListDir + to_utf8_lossy(folder.string()) + ": " + os_error_text(e));
  }

  Refusals refusals;
  if (listed != nullptr) {
    for (const ListedEntry& e : *listed) {
      if (e.refusal && e.status) refusals.emplace(e.name, std::make_pair(*e.status, *e.refusal));
    }
  }
  ImportRun run(h, options, stats, std::move(refusals));
  FullImport out;
  out.candidates = candidates.size();
  for (const auto& [name, status] : candidates) {
    if (std::string failure = run.import_file(folder / name); !failure.empty()) out.failures.push_back(std::move(failure));
  }
  if (options.while_importing) options.while_importing();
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

  Result<FullImport> full = import_in_full(folder, options, counts, listed);
  // Qualifies: every journal the import listed passed on a settled status,
  // which is the status looked at before (so nothing came or went between),
  // and the database files were the same before the open as after the close,
  // so no other writer and no user touched them while the import read them.
  FolderState after;
  const bool qualifies = full.ok() && full->failures.empty() && before &&
                         full->unchanged.size() == full->candidates && full->unchanged == before->journals &&
                         look_at_database(folder, after) && after.db && after.db == before->db &&
                         after.wal == before->wal;
  counts.remembered = qualifies;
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
