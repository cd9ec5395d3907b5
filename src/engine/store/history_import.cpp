#include "engine/store/history_import.h"

#include <fcntl.h>
#include <unistd.h>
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

// One line's row: the record's kind and its stored form. A line that is its
// stored form already is used as it is; any other is read by the strict
// reader and written again.
class LineRow {
 public:
  // An empty text, or the strict reader's message. `utf8`: the line is
  // known to be UTF-8 (else it is a torn character, which never parses).
  std::string read(std::string_view line, bool utf8) {
    if (!utf8) {
      // The record broke off where its character did: the import says what
      // the cut before that character says, as the reader reads the tail.
      Result<JournalRecord> cut = parse_journal_line(line.substr(0, line.size() - cut_utf8_tail_length(line)));
      if (!cut.ok()) return cut.error();
      Result<JournalRecord> whole = parse_journal_line(line);
      return whole.ok() ? std::string(kInvalidUtf8Text) : whole.error();
    }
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

// Why an import of one file failed, and whether the failure is a verdict on
// the file's bytes alone (a proof, invalid UTF-8, a line that does not
// parse), which holds for as long as the file keeps its status. A failure to
// read, and every failure the database has a part in, is no verdict.
struct FileFailure {
  std::string text;
  bool on_content = false;
  // A proof found in a line: nothing further in the file changes the
  // answer, so the rest is not read.
  bool proof = false;
};

// Verdicts on files by name, each with the status it was found for: the
// refusals the caller's own reading found (ListedEntry::refusal), and the
// failures an import found on a file's content (FileFailure::on_content).
using Verdicts = std::unordered_map<std::string, std::pair<EntryStat, std::string>>;

// The verdict of `verdicts` on `name`, when it was found for that very status.
const std::string* verdict_for(const Verdicts& verdicts, const std::string& name, const EntryStat& now) {
  const auto it = verdicts.find(name);
  return it != verdicts.end() && as_marked(it->second.first) == as_marked(now) ? &it->second.second : nullptr;
}

class ImportRun {
 public:
  // `kept`: the content verdicts earlier imports of the folder found.
  ImportRun(HistoryDb& h, const HistoryDbOptions& options, ImportStats& stats, Verdicts refusals, Verdicts kept)
      : h_(h),
        db_(h.handle()),
        settle_ns_(options.settle_ms * 1'000'000),
        stats_(stats),
        refusals_(std::move(refusals)),
        kept_(std::move(kept)) {
    // Without the side table every journal is simply checked in full.
    sqlite3_stmt* s = nullptr;
    if (exec(db_, kCreateImportState).ok() &&
        sqlite3_prepare_v3(db_, kSelectImportState, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) == SQLITE_OK) {
      select_mark_.reset(s);
    }
  }

  // Mirrors one journal file; an empty text means success, or a refusal
  // the caller found and reports itself.
  std::string import_file(const std::filesystem::path& path);

  // Records the marks of this run's successful files; failures are dropped
  // (those files are only checked again next time).
  void save_marks();

  // The journals that passed on their status alone, with that status, in
  // the order they were imported.
  const std::vector<std::pair<std::string, EntryStat>>& unchanged() const { return unchanged_; }

  // The content verdicts this run found or answered from, for the next run.
  Verdicts take_verdicts() { return std::move(verdicts_); }

 private:
  // How one reading of a file ended.
  struct PassEnd {
    std::optional<FileFailure> failure;
    // The prefix an earlier import checked is no longer what it hashed:
    // the file is read again, checked from its first line.
    bool prefix_changed = false;
  };

  std::optional<ImportMark> load_mark(const std::string& name);
  // Reads the file once, line by line, and mirrors every line after
  // `resume_bytes` (the mark's checked prefix, or 0) as it is read, all or
  // nothing; the lines of the prefix are only hashed, to confirm it.
  PassEnd mirror_pass(const std::filesystem::path& path, const std::string& name, const OpenedJournal& j,
                      const std::optional<ImportMark>& mark, uint64_t resume_bytes);
  // Checks one line against the database, inserting its row when it has
  // none. `first`: no non-blank line came before it (it is judged by
  // first_record_refusal), cleared once one has.
  std::optional<FileFailure> mirror_line(const std::filesystem::path& path, const std::string& name,
                                         uint64_t line_no, std::string_view line, bool torn, bool& first);
  // Keeps, to be saved at the end of the run, what this import established
  // about the file: the prefix up to its last line feed (`checked_bytes`
  // bytes, `checked_lines` lines, hashing to `digest`) is checked. An
  // unterminated last line may still be growing and is checked again next
  // time.
  void remember_checked(const std::string& name, const std::optional<ImportMark>& previous,
                        uint64_t checked_bytes, uint64_t checked_lines, const Sha256& digest,
                        const OpenedJournal& j, uint64_t bytes_read);

  HistoryDb& h_;
  sqlite3* db_;
  const int64_t settle_ns_;
  ImportStats& stats_;
  OwnedStmt select_mark_;
  const Verdicts refusals_;
  const Verdicts kept_;
  Verdicts verdicts_;
  std::vector<std::pair<std::string, ImportMark>> marks_to_save_;
  std::vector<std::pair<std::string, EntryStat>> unchanged_;
  // The state of the file being mirrored (mirror_pass).
  bool writing_ = false;
  int64_t recorded_at_ = 0;
  uint64_t inserted_ = 0;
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
std::optional<FileFailure> ImportRun::mirror_line(const std::filesystem::path& path, const std::string& name,
                                                  uint64_t line_no, std::string_view line, bool torn, bool& first) {
  // A torn character is no character: the line is what comes before it.
  if (is_blank(torn ? line.substr(0, line.size() - cut_utf8_tail_length(line)) : line)) return std::nullopt;
  ++stats_.lines_checked;
  LineRow row;
  if (std::string why = row.read(line, !torn); !why.empty()) {
    return FileFailure{format_line_parse_error(path, line_no, why), true};
  }
  if (first) {
    first = false;
    // Refused before a row is made, and without reading on: its lines past
    // the bound would otherwise fill the database with millions of rows.
    if (std::optional<std::string> proof = first_record_refusal(path.stem().string(), row.kind())) {
      return FileFailure{read_failure(path, *proof), true, true};
    }
  }
  if (!writing_) {
    Result<StoredRow> stored = HistoryDbAccess::compare_stored(h_, name, line_no, row.payload());
    if (!stored.ok()) return FileFailure{stored.error()};
    if (*stored == StoredRow::kIdentical) return std::nullopt;
    rollback_if_open(db_);  // ends the read transaction; nothing was written
    if (Status s = HistoryDbAccess::begin_immediate(h_); !s.ok()) return FileFailure{kErrBegin + s.error()};
    writing_ = true;
    recorded_at_ = static_cast<int64_t>(now_ms());
  }
  Result<bool> r = HistoryDbAccess::insert_or_verify(h_, name, line_no, row.kind(), row.payload(), recorded_at_);
  if (!r.ok()) return FileFailure{r.error()};
  inserted_ += *r ? 1 : 0;
  return std::nullopt;
}

ImportRun::PassEnd ImportRun::mirror_pass(const std::filesystem::path& path, const std::string& name,
                                          const OpenedJournal& j, const std::optional<ImportMark>& mark,
                                          uint64_t resume_bytes) {
  writing_ = false;
  recorded_at_ = 0;
  inserted_ = 0;
  if (Status s = exec(db_, "BEGIN"); !s.ok()) return PassEnd{FileFailure{kErrBegin + s.error()}};
  // Whatever way the pass ends, no transaction is left open.
  struct EndTransaction {
    sqlite3* db;
    ~EndTransaction() { rollback_if_open(db); }
  } end_transaction{db_};

  JournalLineReader lines(j.file, nullptr, JournalReadFor::kImport);
  MdCtx sha = new_sha256();
  bool hashing = sha != nullptr;
  uint64_t offset = 0;        // bytes of the lines handed out
  uint64_t hashed_bytes = 0;  // up to the end of the last line with a line feed
  uint64_t hashed_lines = 0;
  bool first = resume_bytes == 0;
  // The first failure of a line. The rest of the file is still read, so
  // that a proof or a read error further on is what the import answers,
  // as a reading of the whole file before any line is checked answers.
  std::optional<FileFailure> line_failure;
  for (;;) {
    Result<std::optional<std::string_view>> line = lines.next();
    if (!line) return PassEnd{FileFailure{read_failure(path, line.error()), line.code() == ErrorCode::kCorrupt}};
    if (!*line) break;
    const uint64_t line_start = offset;
    offset += lines.raw().size();
    if (!lines.unterminated()) {
      hashing = hashing && sha256_update(sha, lines.raw());
      hashed_bytes = offset;
      hashed_lines = lines.line_count();
    }
    if (line_start < resume_bytes) {
      if (offset < resume_bytes) continue;
      // The prefix ends at a line feed: exactly here, with the same digest.
      const std::optional<Sha256> digest = hashing ? sha256_so_far(sha) : std::nullopt;
      if (offset != resume_bytes || hashed_bytes != offset || !digest || *digest != mark->checked_sha256) {
        return PassEnd{std::nullopt, true};
      }
      continue;
    }
    if (line_failure) continue;
    line_failure = mirror_line(path, name, lines.line_count(), **line, lines.torn_character(), first);
    if (line_failure) rollback_if_open(db_);
    if (line_failure && line_failure->proof) return PassEnd{std::move(line_failure)};
  }
  if (offset < resume_bytes) return PassEnd{std::nullopt, true};
  if (line_failure) return PassEnd{std::move(line_failure)};
  if (writing_) {
    if (Status s = commit(db_); !s.ok()) return PassEnd{FileFailure{s.error()}};
    stats_.rows_inserted += inserted_;
  }
  const std::optional<Sha256> digest = hashing ? sha256_so_far(sha) : std::nullopt;
  if (digest) remember_checked(name, mark, hashed_bytes, hashed_lines, *digest, j, lines.bytes_read());
  return PassEnd{};
}

void ImportRun::remember_checked(const std::string& name, const std::optional<ImportMark>& previous,
                                 uint64_t checked_bytes, uint64_t checked_lines, const Sha256& digest,
                                 const OpenedJournal& j, uint64_t bytes_read) {
  const std::optional<EntryStat> after = stat_open_file(j.file.fd.get());
  if (!after) return;
  ImportMark next;
  next.checked_bytes = checked_bytes;
  next.checked_lines = checked_lines;
  next.checked_sha256 = digest;
  next.status = as_marked(*after);
  // The status did not change while the file was read.
  const bool status_held = *after == j.before && bytes_read == j.before.size;
  next.settled = status_held && settled(*after, j.looked_at_ns, settle_ns_);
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
  // An earlier import's verdict on the file's content, which has not changed.
  const std::string* kept = verdict_for(kept_, name, opened->before);
  if (kept != nullptr) verdicts_.emplace(name, std::make_pair(opened->before, *kept));
  // The caller's reading proved this very file (same status) never written
  // by the program, and says so itself: the file is not read again.
  if (verdict_for(refusals_, name, opened->before) != nullptr) return {};
  if (kept != nullptr) return *kept;

  const uint64_t resume = mark && mark->checked_bytes <= opened->before.size ? mark->checked_bytes : 0;
  PassEnd end = mirror_pass(path, name, *opened, mark, resume);
  if (end.prefix_changed) {
    if (::lseek(opened->file.fd.get(), 0, SEEK_SET) != 0) return read_failure(path, os_error_text(errno));
    end = mirror_pass(path, name, *opened, std::nullopt, 0);
  }
  if (!end.failure) return {};
  if (end.failure->on_content) {
    // Kept only while the file keeps the status it had throughout.
    const std::optional<EntryStat> after = stat_open_file(opened->file.fd.get());
    if (after && *after == opened->before && settled(*after, opened->looked_at_ns, settle_ns_)) {
      verdicts_.emplace(name, std::make_pair(*after, end.failure->text));
    }
  }
  return std::move(end.failure->text);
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
// stands for an import that answered no text and changed nothing. Apart
// from that, the verdicts on journals' content the last import found or
// answered from: only the folder's own journals, so what is kept follows
// the folder.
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
  Verdicts verdicts(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = verdicts_.find(folder);
    return it != verdicts_.end() ? it->second : Verdicts{};
  }
  void keep_verdicts(const std::string& folder, Verdicts verdicts) {
    std::lock_guard<std::mutex> lock(mu_);
    if (verdicts.empty()) {
      verdicts_.erase(folder);
    } else {
      verdicts_[folder] = std::move(verdicts);
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, FolderState> last_;
  std::unordered_map<std::string, Verdicts> verdicts_;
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

  Verdicts refusals;
  if (listed != nullptr) {
    for (const ListedEntry& e : *listed) {
      if (e.refusal && e.status) refusals.emplace(e.name, std::make_pair(*e.status, *e.refusal));
    }
  }
  LastImportMemo& memo = LastImportMemo::process_wide();
  const std::string key = folder.string();
  ImportRun run(h, options, stats, std::move(refusals), memo.verdicts(key));
  FullImport out;
  out.candidates = candidates.size();
  for (const auto& [name, status] : candidates) {
    if (std::string failure = run.import_file(folder / name); !failure.empty()) out.failures.push_back(std::move(failure));
  }
  if (options.while_importing) options.while_importing();
  run.save_marks();
  memo.keep_verdicts(key, run.take_verdicts());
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
