#pragma once
// Journal files: one JournalRecord a line, created new, appended with every
// line on disk before the append returns, then mirrored into the history
// database. No function here rewrites, truncates, renames or deletes a journal.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "engine/store/history_db.h"
#include "engine/store/journal_reader.h"
#include "engine/store/journal_record.h"

namespace brindle {

inline constexpr const char* kJournalDirName = "rename-journal";

// "<id>.jsonl", the file name of the journal whose stem is `id`.
std::string journal_file_name(std::string_view id);

// Which files of the journal folder are journals, for every reader of the
// folder (the history listing, the analysis, the import): the extension is
// the text after the last '.' of the name, and a name without a '.' or whose
// last '.' is its first character has none. A journal's extension is exactly
// "jsonl" (case-sensitive).
bool has_journal_extension(std::string_view file_name);

// The name without its extension; the whole name when it has none.
std::string_view journal_name_stem(std::string_view file_name);

// The system calls a journal writer makes, passed in so that tests can inject
// a failing, short or zero-byte write, a failing sync, or a crash or power cut
// at a chosen call. Each behaves like the system call of the same name: -1
// with errno set on failure. Every descriptor a writer uses comes from open()
// here (the journal file, and the folder for its sync); every line is handed
// to write() whole first (further calls only after a short write), and the
// file is synced once the line is written, before the next line is started.
class JournalIo {
 public:
  virtual ~JournalIo() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, size_t len);
  // fdatasync of a journal file.
  virtual int sync_file(int fd);
  // fsync of the journal folder, so that a newly created name is durable,
  // and of each folder above it, so that the folder's own name is.
  virtual int sync_dir(int dir_fd);
};

// The process-wide default (plain system calls).
JournalIo& default_journal_io();

// Where journals and the history database live: roaming app dir +
// "rename-journal". Does not create it. Fails with "无法定位应用数据目录".
Result<std::filesystem::path> journal_dir();

struct JournalOptions {
  JournalIo* io = nullptr;  // nullptr: default_journal_io()
  HistoryDbOptions history;
};

// An open journal, owned by the one task that writes it.
struct JournalWriter {
  std::filesystem::path path;
  HistoryDb db;
  UniqueFd file;
  // Line number of the last line written (0 before the first append). While
  // no append has failed it equals the number of lines in the file.
  uint64_t lines_written = 0;
  JournalIo* io = nullptr;
  // Set by the first failed write or sync; every later append fails with it.
  std::string broken;
};

// Creates the folder (and parents), opens the history database, then creates
// "<id>.jsonl" new (O_EXCL: an existing file is never truncated or reused)
// for appending, and syncs the folder and every folder above it: on success
// the journal's whole path survives a power cut. The caller passes a checked
// id; an id failing check_batch_id_syntax is refused without touching the
// disk.
Result<JournalWriter> create_batch_journal(const std::filesystem::path& dir, std::string_view id,
                                           const JournalOptions& options = {});

// Writes the record's line, syncs it to disk, then mirrors it. A success
// means the line is durable and mirrored. On a write or sync failure
// lines_written is unchanged (the file may end in part of a line) and the
// writer refuses every later append with the same text; on a mirror
// failure the line is durable and counted, and the text is
// "历史数据库写入失败（journal 已保留）: {}".
Status append_journal_record(JournalWriter& writer, const JournalRecord& record);

// A count that every create_batch_journal and append_journal_record of this
// process raises once it has returned from the disk (whether it succeeded or
// not): a reading that began at a count still current began after every
// journal write this process finished.
uint64_t journal_write_generation();

// Closes the journal file, then the database connection. Never fails.
void close_batch_journal(JournalWriter& writer);

}  // namespace brindle
