#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "common/fill_text.h"
#include "common/os_error.h"
#include "engine/store/history_import.h"
#include "engine/store/journal_file.h"
#include "engine/store/journal_text.h"
#include "store_test_util.h"

namespace brindle {
namespace {

using testing::all_rows;
using testing::kBatchId;
using testing::read_file;
using testing::renamed;
using testing::write_file;

// Injected system calls: fail or shorten writes, fail syncs, count calls.
class FaultIo : public JournalIo {
 public:
  ssize_t write(int fd, const void* data, size_t len) override {
    ++writes;
    if (fail_write_errno) {
      errno = fail_write_errno;
      return -1;
    }
    if (zero_write) return 0;
    if (interrupt_first && writes == 1) {
      errno = EINTR;
      return -1;
    }
    if (max_chunk) len = std::min(len, max_chunk);
    return JournalIo::write(fd, data, len);
  }
  int sync_file(int fd) override {
    ++file_syncs;
    if (fail_sync) {
      errno = EIO;
      return -1;
    }
    return JournalIo::sync_file(fd);
  }
  int sync_dir(int fd) override {
    synced_folders.push_back(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)));
    return JournalIo::sync_dir(fd);
  }
  int fail_write_errno = 0;
  bool zero_write = false;
  bool interrupt_first = false;
  size_t max_chunk = 0;
  bool fail_sync = false;
  int writes = 0, file_syncs = 0;
  std::vector<std::filesystem::path> synced_folders;
};

class JournalFileTest : public testing::TempDirTest {
 protected:
  std::filesystem::path journal_path() { return dir_ / (std::string(kBatchId) + ".jsonl"); }
  JournalWriter create(JournalIo* io = nullptr, int busy_ms = 5000) {
    JournalOptions opt;
    opt.io = io;
    opt.history.busy_timeout_ms = busy_ms;
    auto w = create_batch_journal(dir_, kBatchId, opt);
    EXPECT_TRUE(w.ok()) << w.error();
    return std::move(w).value();
  }
};

TEST_F(JournalFileTest, JournalDirFollowsRoamingDataFolder) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", "/data/x", 1);
  auto d = journal_dir();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->string(), "/data/x/com.brindle.trellis/rename-journal");
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", "also-relative", 1);
  auto none = journal_dir();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "无法定位应用数据目录");
  if (home) setenv("HOME", saved_home.c_str(), 1); else unsetenv("HOME");
  if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

TEST_F(JournalFileTest, AppendWritesSyncsAndMirrorsEachLine) {
  FaultIo io;
  JournalWriter w = create(&io);
  // The journal's whole path is durable: its folder and every folder above.
  std::vector<std::filesystem::path> path_folders;
  for (std::filesystem::path p = dir_; path_folders.empty() || p != path_folders.back(); p = p.parent_path()) {
    path_folders.push_back(p);
  }
  EXPECT_EQ(io.synced_folders, path_folders);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(append_journal_record(w, renamed("a" + std::to_string(i), "b")).ok());
    EXPECT_EQ(w.lines_written, static_cast<uint64_t>(i));
  }
  EXPECT_EQ(io.file_syncs, 5);
  close_batch_journal(w);

  std::string expected;
  for (int i = 1; i <= 5; ++i) expected += serialize_journal_record(renamed("a" + std::to_string(i), "b")) + "\n";
  EXPECT_EQ(read_file(journal_path()), expected);
  const auto rows = all_rows(dir_);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].line_no, 1);
  EXPECT_EQ(rows[4].line_no, 5);
  EXPECT_EQ(rows[4].journal_name, journal_path().filename().string());

  auto parsed = read_journal_file(journal_path());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->records.size(), 5u);
  EXPECT_TRUE(parsed->corrupt_lines.empty());
}

TEST_F(JournalFileTest, ShortAndInterruptedWritesStillWriteWholeLine) {
  FaultIo io;
  io.max_chunk = 3;
  io.interrupt_first = true;
  JournalWriter w = create(&io);
  ASSERT_TRUE(append_journal_record(w, renamed("文件", "b")).ok());
  EXPECT_GT(io.writes, 10);
  EXPECT_EQ(read_file(journal_path()), serialize_journal_record(renamed("文件", "b")) + "\n");
}

TEST_F(JournalFileTest, WriteAndSyncFailuresStopTheWriter) {
  struct Case {
    void (*arm)(FaultIo&);
    std::string error;
  } cases[] = {
      {[](FaultIo& io) { io.fail_write_errno = ENOSPC; }, os_error_text(ENOSPC)},
      {[](FaultIo& io) { io.zero_write = true; }, "failed to write whole buffer"},
      {[](FaultIo& io) { io.fail_sync = true; }, os_error_text(EIO)},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    FaultIo io;
    JournalWriter w = create(&io);
    ASSERT_TRUE(append_journal_record(w, renamed("a", "b")).ok());
    c.arm(io);
    Status s = append_journal_record(w, renamed("c", "d"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(w.lines_written, 1u);
    // Even once the fault is gone nothing more is appended to an unknown tail.
    io = FaultIo();
    Status later = append_journal_record(w, renamed("e", "f"));
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error(), c.error);
    EXPECT_EQ(all_rows(dir_).size(), 1u);
  }
}

TEST_F(JournalFileTest, FileSizeLimitFailsTheWriteNotTheProcess) {
  JournalWriter w = create();
  ASSERT_TRUE(append_journal_record(w, renamed("a", "b")).ok());
  const auto used = static_cast<rlim_t>(std::filesystem::file_size(journal_path()));
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = used + 10;  // room for part of the next line only
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  Status s = append_journal_record(w, renamed("c", std::string(100, 'd')));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), os_error_text(EFBIG));
  EXPECT_EQ(w.lines_written, 1u);
  // The torn tail reads as one damaged line after the whole first one.
  auto parsed = read_journal_file(journal_path());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->records.size(), 1u);
  EXPECT_EQ(parsed->corrupt_lines, std::vector<uint64_t>{2});
}

TEST_F(JournalFileTest, ExistingJournalIsNeverReplaced) {
  JournalWriter w = create();
  ASSERT_TRUE(append_journal_record(w, renamed("a", "b")).ok());
  const std::string before = read_file(journal_path());
  auto second = create_batch_journal(dir_, kBatchId);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), os_error_text(EEXIST));
  EXPECT_EQ(read_file(journal_path()), before);
  // The first writer is unaffected.
  ASSERT_TRUE(append_journal_record(w, renamed("c", "d")).ok());
  EXPECT_EQ(w.lines_written, 2u);
}

TEST_F(JournalFileTest, BadIdNeverBecomesAPath) {
  const std::filesystem::path sub = dir_ / "sub";
  for (const char* id : {"../escape", "a b", "", "x/y"}) {
    auto w = create_batch_journal(sub, id);
    ASSERT_FALSE(w.ok()) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(sub));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape.jsonl"));
}

TEST_F(JournalFileTest, DatabaseThatCannotOpenStopsCreation) {
  std::filesystem::create_directory(dir_ / "history.sqlite3");
  auto w = create_batch_journal(dir_, kBatchId);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().rfind("历史数据库初始化失败，已停止: 打开历史数据库失败: ", 0), 0u) << w.error();
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
}

TEST_F(JournalFileTest, BusyDatabaseKeepsTheLineAndReportsMirrorFailure) {
  JournalWriter w = create(nullptr, 50);
  ASSERT_TRUE(append_journal_record(w, renamed("a", "b")).ok());

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "history.sqlite3").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Status s = append_journal_record(w, renamed("c", "d"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "历史数据库写入失败（journal 已保留）: 开启事务失败: database is locked");
  EXPECT_EQ(w.lines_written, 2u);
  EXPECT_EQ(sqlite3_get_autocommit(w.db.handle()), 1);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  // The line is on disk; the writer goes on, and the import fills the gap.
  auto parsed = read_journal_file(journal_path());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->records.size(), 2u);
  ASSERT_TRUE(append_journal_record(w, renamed("e", "f")).ok());
  EXPECT_EQ(all_rows(dir_).size(), 2u);
  auto imported = import_journal_dir(dir_);
  ASSERT_TRUE(imported.ok());
  EXPECT_TRUE(imported->empty());
  const auto rows = all_rows(dir_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].line_no, 2);
  EXPECT_EQ(rows[2].payload, serialize_journal_record(renamed("c", "d")));
}

// What a crash or power-cut model of the journal relies on: every line
// reaches the I/O whole in one write, and is synced before the next begins.
TEST_F(JournalFileTest, EachLineIsOneWriteThenOneSync) {
  class RecordingIo : public JournalIo {
   public:
    ssize_t write(int fd, const void* data, size_t len) override {
      calls.push_back("write " + std::string(static_cast<const char*>(data), len));
      return JournalIo::write(fd, data, len);
    }
    int sync_file(int fd) override {
      calls.emplace_back("sync");
      return JournalIo::sync_file(fd);
    }
    std::vector<std::string> calls;
  } io;
  JournalWriter w = create(&io);
  ASSERT_TRUE(append_journal_record(w, renamed("a", "b")).ok());
  ASSERT_TRUE(append_journal_record(w, renamed("c", "d")).ok());
  const std::vector<std::string> want = {"write " + serialize_journal_record(renamed("a", "b")) + "\n", "sync",
                                         "write " + serialize_journal_record(renamed("c", "d")) + "\n", "sync"};
  EXPECT_EQ(io.calls, want);
}

TEST_F(JournalFileTest, ReadSplitsNumbersAndCountsDamagedLines) {
  const std::string rec = serialize_journal_record(renamed("a", "b"));
  const std::string half = rec.substr(0, rec.size() / 2);
  struct Case {
    std::string content;
    size_t records;
    std::vector<uint64_t> corrupt;
  } cases[] = {
      {rec + "\n" + rec, 2, {}},                                   // no final line feed
      {rec + "\n\n", 1, {}},                                       // blank second line
      {rec + "\r\n" + rec + "\r\n", 2, {}},                        // CR LF
      {rec + "\n\n" + rec + "\n", 2, {}},                          // blank line 2
      {rec + "\n\xe3\x80\x80\xe3\x80\x80\n", 1, {}},               // ideographic spaces
      {rec + "\xc2\xa0\n" + rec + "\n", 1, {1}},                   // no-break space after a record
      {"\xef\xbb\xbf" + rec + "\n" + rec + "\n", 1, {1}},          // byte-order mark
      {rec + "\n" + rec + "\n" + rec + "\n" + half, 3, {4}},       // last line cut mid-write
      {rec + "\n{\n" + rec + "\n", 2, {2}},                        // a bad line does not stop reading
      {rec + "\rx\n", 0, {1}},                                     // a lone CR stays in the line
  };
  for (const Case& c : cases) {
    write_file(dir_ / "j.jsonl", c.content);
    auto parsed = read_journal_file(dir_ / "j.jsonl");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->records.size(), c.records) << c.content;
    EXPECT_EQ(parsed->corrupt_lines, c.corrupt) << c.content;
  }
  // One invalid byte anywhere fails the whole file.
  write_file(dir_ / "j.jsonl", rec + "\n" + std::string("\xff") + rec + "\n");
  auto bad = read_journal_file(dir_ / "j.jsonl");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "读取日志失败: stream did not contain valid UTF-8");
  auto missing = read_journal_file(dir_ / "none.jsonl");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "读取日志失败: No such file or directory (os error 2)");
}

// Every journal read (the reader behind start, History, detail, recovery and
// undo, and the import) takes in at most the bound plus one byte, however
// the file grows while it is read, and refuses it as too large with the
// size it saw. The file starts under the bound and is appended to between
// reads, 64 KiB each time (a bounded number of times, so that a reader that
// reads to the end still ends).
TEST_F(JournalFileTest, AJournalThatGrowsWhileReadStopsAtTheBound) {
  const std::string rec = serialize_journal_record(renamed("a", "b")) + "\n";
  std::string start;
  while (start.size() < 90 * 1024) start += rec;
  const std::string more(64 * 1024, '\n');
  constexpr uint64_t kBound = 100 * 1024;
  const std::filesystem::path path = journal_path();
  int appends = 0;
  auto grow = [&] {
    if (appends++ < 40) std::ofstream(path, std::ios::binary | std::ios::app) << more;
  };
  auto too_large = [&] {
    return fill_text(kJournalTooLargeText, std::to_string(std::filesystem::file_size(path)), std::to_string(kBound));
  };

  write_file(path, start);
  {
    ScopedJournalReadSeam seam(kBound, grow);
    const JournalReadCounts before = journal_read_counts();
    auto parsed = read_journal_file(path);
    EXPECT_LE(journal_read_counts().bytes - before.bytes, kBound + 1);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "读取日志失败: " + too_large());
  }

  write_file(path, start);
  appends = 0;
  {
    ScopedJournalReadSeam seam(kBound, grow);
    auto imported = import_journal_dir(dir_);
    ASSERT_TRUE(imported.ok()) << imported.error();
    // Each read takes at most 64 KiB and is followed by one append.
    EXPECT_LE(appends, static_cast<int>((kBound + 1 + 65535) / 65536));
    EXPECT_EQ(*imported, std::vector<std::string>{"读取 journal 失败 " + path.string() + ": " + too_large()});
  }

  // The real bound: a file exactly at it that gains one byte once reading
  // began is read to the bound and one byte. It is sparse, so that it costs
  // little disk, with a line feed every 57,000 bytes: damaged lines, each
  // within the line bound, and fewer than kMaxJournalLines of them, so no
  // proof stops the reading before the size does.
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kMaxJournalBytes)), 0);
    static_assert(57'000 < kMaxJournalLineBytes && kMaxJournalBytes / 57'000 < kMaxJournalLines);
    for (uint64_t at = 56'999; at < kMaxJournalBytes; at += 57'000) {
      ASSERT_EQ(::pwrite(fd.get(), "\n", 1, static_cast<off_t>(at)), 1);
    }
  }
  bool grown = false;
  ScopedJournalReadSeam seam(kMaxJournalBytes, [&] {
    if (!grown) std::ofstream(path, std::ios::binary | std::ios::app) << "x";
    grown = true;
  });
  const JournalReadCounts before = journal_read_counts();
  auto parsed = read_journal_file(path);
  EXPECT_EQ(journal_read_counts().bytes - before.bytes, kMaxJournalBytes + 1);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), "读取日志失败: " + fill_text(kJournalTooLargeText, std::to_string(kMaxJournalBytes + 1),
                                                         std::to_string(kMaxJournalBytes)));
}

// A journal holds no more lines than the largest batch and its undo can
// write, with room to spare: one with more is refused once its line feeds are
// counted, before a record is built, however short its lines.
TEST_F(JournalFileTest, MoreLinesThanABatchCanWriteAreRefusedUnparsed) {
  const std::string rec = serialize_journal_record(journal::BatchDone{"a", false}) + "\n";
  std::string at_bound;
  at_bound.reserve(rec.size() * (kMaxJournalLines + 1));
  for (uint64_t i = 0; i < kMaxJournalLines; ++i) at_bound += rec;
  write_file(dir_ / "j.jsonl", at_bound);
  auto read = read_journal_file(dir_ / "j.jsonl");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->records.size(), kMaxJournalLines);

  const std::string too_many = "文件共 " + std::to_string(kMaxJournalLines + 1) + " 行，超过日志上限 " +
                               std::to_string(kMaxJournalLines) + " 行，未解析";
  for (const std::string& over : {at_bound + rec, at_bound + "{"}) {
    write_file(dir_ / "j.jsonl", over);
    auto refused = read_journal_file(dir_ / "j.jsonl");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "读取日志失败: " + too_many);
  }

  // The import refuses it too, before it makes a row.
  ImportStats stats;
  auto imported = import_journal_dir(dir_, {}, &stats);
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_EQ(*imported, std::vector<std::string>{"读取 journal 失败 " + (dir_ / "j.jsonl").string() + ": " + too_many});
  EXPECT_EQ(stats.rows_inserted, 0u);
}

}  // namespace
}  // namespace brindle

namespace brindle {
namespace {

TEST(JournalNames, OneExtensionRuleForEveryReaderOfTheFolder) {
  const struct {
    std::string name;
    bool journal;
    std::string stem;
  } cases[] = {
      {"a.jsonl", true, "a"},          {"a.b.jsonl", true, "a.b"},     {"a-undo-b.jsonl", true, "a-undo-b"},
      {"x.JSONL", false, "x"},         {".jsonl", false, ".jsonl"},    {"a.jsonl.bak", false, "a.jsonl"},
      {"jsonl", false, "jsonl"},       {"..", false, ".."},            {"a.", false, "a"},
      {"\xff.jsonl", true, "\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_journal_extension(c.name), c.journal) << c.name;
    EXPECT_EQ(journal_name_stem(c.name), c.stem) << c.name;
  }
  EXPECT_EQ(journal_file_name("abc"), "abc.jsonl");
}

}  // namespace
}  // namespace brindle

namespace brindle {
namespace {

std::string line_of(const JournalRecord& r) { return serialize_journal_record(r) + "\n"; }

class JournalProofTest : public testing::TempDirTest {
 protected:
  void TearDown() override { set_journal_look_fault_for_testing(nullptr); }
  std::filesystem::path batch_journal() const { return dir_ / (std::string(kBatchId) + ".jsonl"); }
  std::filesystem::path undo_journal() const {
    return dir_ / (std::string(kBatchId) + "-undo-0a2b3c4d-8d4b-4c7a-9e1f-3f2a6c1e5e6f.jsonl");
  }
};

// A journal with a torn tail: two whole records, then part of a third.
std::string torn_journal() {
  return line_of(journal::BatchBegin{kBatchId, "/r", {}}) + line_of(journal::Renamed{kBatchId, "a", "b"}) +
         R"({"kind":"renamed","batch_id":")";
}

// The torn-tail rule's second look: a failure of the real look is the
// answer, never taken for a verdict; a file grown without a line feed
// between the read and the look keeps its last line as damaged.
TEST_F(JournalProofTest, TheSecondLookAtATornTailAnswersWhatItFound) {
  write_file(batch_journal(), torn_journal());
  Result<ParsedJournal> settled = read_journal_settled(batch_journal());
  ASSERT_TRUE(settled.ok()) << settled.error();
  EXPECT_TRUE(settled->corrupt_lines.empty());
  EXPECT_EQ(settled->records.size(), 2u);

  // The hook acts on the file and lets the real look run.
  set_journal_look_fault_for_testing([](const std::filesystem::path& p, JournalLook look) {
    if (look == JournalLook::kEnd) std::filesystem::remove(p);
    return 0;
  });
  Result<ParsedJournal> gone = read_journal_settled(batch_journal());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "读取日志失败: " + os_error_text(ENOENT));

  write_file(batch_journal(), torn_journal());
  set_journal_look_fault_for_testing([](const std::filesystem::path& p, JournalLook look) {
    if (look == JournalLook::kEnd) std::ofstream(p, std::ios::binary | std::ios::app) << "x";
    return 0;
  });
  Result<ParsedJournal> grown = read_journal_settled(batch_journal());
  ASSERT_TRUE(grown.ok()) << grown.error();
  EXPECT_EQ(grown->corrupt_lines, std::vector<uint64_t>{3});
}

// Each proof that the program never wrote a file refuses it where it is
// found, without reading on; a damaged line is no proof.
TEST_F(JournalProofTest, AFileTheProgramNeverWroteIsRefusedAtTheFirstProof) {
  const std::string batch_rest = line_of(journal::Renamed{kBatchId, "a", "b"});
  const std::string long_line(kMaxJournalLineBytes + 1, 'x');
  const std::string at_bound(kMaxJournalLineBytes, 'x');
  const std::string undo_rec = line_of(journal::UndoRenamed{kBatchId, "b", "a"});
  const std::string batch_begin = line_of(journal::BatchBegin{kBatchId, "/r", {}});
  std::string tail;  // what no proof-stopped read may reach: 8 MiB of lines
  for (int i = 0; i < 8 * 1024; ++i) tail += std::string(1023, 'y') + "\n";
  const std::string too_long = fill_text(kJournalLineTooLongText, "2", std::to_string(kMaxJournalLineBytes));
  struct Case {
    const char* what;
    bool undo_name;
    std::string text;
    std::string refusal;  // empty: read
  };
  const std::vector<Case> cases = {
      {"a line longer than any record", false, batch_begin + long_line + "\n" + tail, too_long},
      {"the same without a line feed", false, batch_begin + long_line + tail, too_long},
      {"a line at the bound is only damaged", false, batch_begin + at_bound + "\n" + batch_rest, ""},
      {"an undo record opening a batch journal", false, undo_rec + tail,
       fill_text(kJournalNotOpenedText, "undo_renamed")},
      {"a batch record opening an undo journal", true, batch_rest + tail, fill_text(kJournalNotOpenedText, "renamed")},
      {"a damaged first line is no proof", false, "{\n" + undo_rec, ""},
      {"a blank first line is passed over", false, " \n" + undo_rec + tail, fill_text(kJournalNotOpenedText, "undo_renamed")},
      {"an undo journal opening with another undo record", true, undo_rec, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path path = c.undo_name ? undo_journal() : batch_journal();
    write_file(path, c.text);
    const JournalReadCounts before = journal_read_counts();
    Result<ParsedJournal> read = read_journal_file(path);
    const uint64_t taken = journal_read_counts().bytes - before.bytes;
    if (c.refusal.empty()) {
      EXPECT_TRUE(read.ok()) << read.error();
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), "读取日志失败: " + c.refusal);
      EXPECT_TRUE(read.is(ErrorCode::kCorrupt));
      EXPECT_LE(taken, kMaxJournalLineBytes + 2 * 65536) << "read on past the proof";
      // The import refuses it with the same proof, and makes no row.
      ImportStats stats;
      const JournalReadCounts before_import = journal_read_counts();
      auto imported = import_journal_dir(dir_, {}, &stats);
      ASSERT_TRUE(imported.ok()) << imported.error();
      EXPECT_EQ(*imported, std::vector<std::string>{"读取 journal 失败 " + path.string() + ": " + c.refusal});
      EXPECT_EQ(stats.rows_inserted, 0u);
      EXPECT_LE(journal_read_counts().import_bytes - before_import.import_bytes, kMaxJournalLineBytes + 2 * 65536)
          << "the import read on past the proof";
    }
    std::filesystem::remove(path);
  }
}

// A refusal the caller's reading found (and reports) is passed over by the
// import without a second reading or a second text while the file keeps its
// status, and read again once it changed.
TEST_F(JournalProofTest, TheImportTakesTheCallersRefusalForAnUnchangedFile) {
  write_file(batch_journal(), line_of(journal::UndoRenamed{kBatchId, "b", "a"}));
  const std::string name = batch_journal().filename().string();
  std::optional<EntryStat> st = stat_entry(dir_, name);
  ASSERT_TRUE(st);
  const std::vector<ListedEntry> listed = {{name, st, std::string("the caller's proof")}};
  JournalReadCounts before = journal_read_counts();
  auto imported = import_journal_dir(dir_, {}, nullptr, &listed);
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_EQ(*imported, std::vector<std::string>{});
  EXPECT_EQ(journal_read_counts().import_bytes, before.import_bytes);

  std::ofstream(batch_journal(), std::ios::binary | std::ios::app) << "\n";
  before = journal_read_counts();
  imported = import_journal_dir(dir_, {}, nullptr, &listed);
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_EQ(*imported, std::vector<std::string>{"读取 journal 失败 " + batch_journal().string() + ": " +
                                                fill_text(kJournalNotOpenedText, "undo_renamed")});
  EXPECT_GT(journal_read_counts().import_bytes, before.import_bytes);
}

// kMaxJournalLines never refuses what a batch writes: a batch of 2,000
// items with every record an item can have, and its undo, each read whole.
TEST_F(JournalProofTest, TheLargestBatchAtItsMostLinesIsRead) {
  std::string batch = line_of(journal::BatchBegin{kBatchId, "/r", {}});
  std::string undo = line_of(journal::UndoBatchBegin{"u", kBatchId, "/r", {}});
  for (int i = 0; i < 2000; ++i) {
    const std::string s = "s" + std::to_string(i), t = "t" + std::to_string(i);
    journal::Begin begin{};
    begin.batch_id = kBatchId;
    begin.root_path = "/r";
    begin.source = s;
    begin.target = t;
    batch += line_of(begin) + line_of(journal::Renamed{kBatchId, s, t}) + line_of(journal::ItemDone{kBatchId, s, t}) +
             line_of(journal::ItemFailed{kBatchId, s, t, "e"});
    journal::UndoBegin ub{};
    ub.batch_id = "u";
    ub.original_batch_id = kBatchId;
    ub.source = t;
    ub.target = s;
    undo += line_of(ub) + line_of(journal::UndoRenamed{"u", t, s}) + line_of(journal::UndoItemDone{"u", kBatchId, t, s});
  }
  batch += line_of(journal::BatchDone{kBatchId, false});
  undo += line_of(journal::UndoBatchDone{"u", kBatchId});
  // Both journals in one file, as many lines as the bound's own reckoning.
  write_file(batch_journal(), batch + undo);
  Result<ParsedJournal> both = read_journal_file(batch_journal());
  ASSERT_TRUE(both.ok()) << both.error();
  EXPECT_EQ(both->records.size(), 2 * 1 + 2000 * kMaxJournalRecordsPerItem + 2);
  write_file(undo_journal(), undo);
  Result<ParsedJournal> undone = read_journal_file(undo_journal());
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_EQ(undone->records.size(), 2000 * 3 + 2u);
}

}  // namespace
}  // namespace brindle

namespace brindle {
namespace {

using testing::kBatchId;
using testing::renamed;
using testing::write_file;

std::string record_line(const JournalRecord& r) { return serialize_journal_record(r) + "\n"; }

class JournalTextTest : public testing::TempDirTest {
 protected:
  std::filesystem::path journal() const { return dir_ / (std::string(kBatchId) + ".jsonl"); }
  // The import of the folder, every file counting as settled at once.
  std::vector<std::string> import(ImportStats* stats = nullptr) {
    HistoryDbOptions o;
    o.settle_ms = 0;
    Result<std::vector<std::string>> r = import_journal_dir(dir_, o, stats);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<std::string>{"failed"};
  }
};

// A crash cuts the record being appended wherever it falls, inside a
// character too: such a tail reads as the tail cut before that character
// (the same records, the same second look, the same import text). Any other
// invalid byte still refuses the file.
TEST_F(JournalTextTest, ARecordCutInsideACharacterIsATornTail) {
  const std::string whole = record_line(journal::BatchBegin{kBatchId, "/r", {}}) +
                            record_line(renamed("报告 1.txt", "新 报告 1.txt"));
  const std::string cut_from = serialize_journal_record(renamed("报告 2.txt", "新 报告 2😀"));
  // The last record cut `k` bytes into its character at `at` (bytes of it).
  auto torn = [&](std::string_view ch, size_t k) {
    const size_t at = cut_from.rfind(ch);
    return whole + cut_from.substr(0, at + k);
  };
  const struct Case {
    const char* what;
    std::string text, before_the_character;
  } torn_cases[] = {
      {"one byte into a character of three", torn("新", 1), torn("新", 0)},
      {"two bytes into a character of three", torn("新", 2), torn("新", 0)},
      {"three bytes into a character of four", torn("😀", 3), torn("😀", 0)},
      {"one byte into a character of four", torn("😀", 1), torn("😀", 0)},
  };
  // A last line of white space torn in its last character is blank.
  for (const std::string& tail : {std::string(" \xe3\x80"), std::string("\xe3")}) {
    write_file(journal(), whole + tail);
    Result<ParsedJournal> plain = read_journal_file(journal());
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_TRUE(plain->corrupt_lines.empty());
    EXPECT_EQ(import(), std::vector<std::string>{});
    std::filesystem::remove(dir_ / kHistoryDbFileName);
  }
  for (const Case& c : torn_cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> answers;
    for (const std::string& text : {c.text, c.before_the_character}) {
      write_file(journal(), text);
      Result<ParsedJournal> plain = read_journal_file(journal());
      Result<ParsedJournal> settled = read_journal_settled(journal());
      ASSERT_TRUE(plain.ok()) << plain.error();
      ASSERT_TRUE(settled.ok()) << settled.error();
      EXPECT_EQ(plain->records.size(), 2u);
      EXPECT_EQ(plain->corrupt_lines, std::vector<uint64_t>{3});
      EXPECT_EQ(settled->records.size(), 2u);
      EXPECT_TRUE(settled->corrupt_lines.empty());
      const std::vector<std::string> imported = import();
      ASSERT_EQ(imported.size(), 1u);
      answers.push_back(imported[0]);
      std::filesystem::remove(dir_ / kHistoryDbFileName);
    }
    EXPECT_EQ(answers[0], answers[1]);
  }

  const std::string invalid = "读取日志失败: stream did not contain valid UTF-8";
  const std::string head = whole + cut_from.substr(0, cut_from.rfind("新"));
  const struct {
    const char* what;
    std::string text;
  } refused_cases[] = {
      {"a character cut short before a line feed", head + "\xe6\n"},
      {"a character cut short before the last line", head + "\xe6\n" + record_line(renamed("a", "b"))},
      {"an invalid byte earlier in the torn line", whole + "\xff" + cut_from.substr(0, cut_from.rfind("新") + 1)},
      {"a lone continuation byte at the end", head + "\x80"},
      {"a lead byte no character starts with", head + "\xf8"},
      {"the start of an overlong form", head + "\xe0\x80"},
      {"the start of a surrogate", head + "\xed\xa0"},
      {"the start of a code point past U+10FFFF", head + "\xf4\x90"},
      {"a whole character's bytes and one more continuation", head + "\xe6\x96\xb0\x80"},
  };
  for (const auto& c : refused_cases) {
    SCOPED_TRACE(c.what);
    write_file(journal(), c.text);
    Result<ParsedJournal> read = read_journal_settled(journal());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), invalid);
    EXPECT_TRUE(read.is(ErrorCode::kCorrupt)) << "a proof: the program writes only UTF-8";
  }
}

// The reader's 64 KiB chunks change no answer: a character across the
// boundary, a line feed as a chunk's first byte, or a carriage return and
// its line feed on either side of it read as anywhere else.
TEST_F(JournalTextTest, ChunkBoundariesChangeNoAnswer) {
  constexpr size_t kChunk = 65536;
  const std::string begin = record_line(journal::BatchBegin{kBatchId, "/r", {}});
  // A journal whose byte at `offset` is the `nth` byte (1-based) of the "报"
  // in its last record, or what follows that record when `nth` is 0; lines
  // before it fill the distance, each far within the line bound.
  auto journal_placing = [&](size_t offset, size_t nth, const std::string& ending) {
    std::string text = begin;
    while (offset - text.size() > 3000) {
      text += record_line(renamed(std::string(std::min<size_t>(1000, offset - text.size() - 2500), 'f'), "t"));
    }
    const std::string empty = serialize_journal_record(renamed("", "报.txt"));
    const size_t pad = nth > 0 ? offset - (text.size() + empty.find("报") + nth - 1) : offset - (text.size() + empty.size());
    text += serialize_journal_record(renamed(std::string(pad, 's'), "报.txt")) + ending;
    EXPECT_EQ(text[offset], nth > 0 ? std::string("报")[nth - 1] : ending[0]);
    return text;
  };
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a character's second byte first in a chunk", journal_placing(kChunk, 2, "\n")},
      {"a character's third byte first in a chunk", journal_placing(kChunk, 3, "\n")},
      {"a line feed first in a chunk", journal_placing(kChunk, 0, "\n")},
      {"a line feed first in the third chunk", journal_placing(2 * kChunk, 0, "\n")},
      {"a carriage return last in a chunk, its line feed first in the next", journal_placing(kChunk - 1, 0, "\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.text + record_line(journal::BatchDone{kBatchId, false});
    ASSERT_GT(text.size(), kChunk);
    write_file(journal(), text);
    Result<ParsedJournal> read = read_journal_file(journal());
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_TRUE(read->corrupt_lines.empty());
    const auto lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(read->records.size(), lines);
    ASSERT_TRUE(std::holds_alternative<journal::Renamed>(read->records[lines - 2]));
    EXPECT_EQ(std::get<journal::Renamed>(read->records[lines - 2]).target, "报.txt");
    ImportStats stats;
    EXPECT_EQ(import(&stats), std::vector<std::string>{});
    EXPECT_EQ(stats.rows_inserted, lines);
    std::filesystem::remove(dir_ / kHistoryDbFileName);
  }
}

// A journal of exactly the byte bound is read by every reader; one byte
// more is refused unread.
TEST_F(JournalTextTest, AJournalOfExactlyTheBoundIsRead) {
  std::string text = record_line(journal::BatchBegin{kBatchId, "/r", {}});
  const std::string rec = record_line(renamed("a", "b"));
  while (text.size() + rec.size() <= 20'000) text += rec;
  const uint64_t bound = text.size();
  ScopedJournalReadSeam seam(bound, nullptr);
  write_file(journal(), text);
  Result<ParsedJournal> read = read_journal_settled(journal());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->bytes_read, bound);
  ImportStats stats;
  EXPECT_EQ(import(&stats), std::vector<std::string>{});
  EXPECT_GT(stats.rows_inserted, 0u);

  write_file(journal(), text + "\n");
  const std::string too_large =
      fill_text(kJournalTooLargeText, std::to_string(bound + 1), std::to_string(bound));
  Result<ParsedJournal> over = read_journal_settled(journal());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "读取日志失败: " + too_large);
  EXPECT_EQ(import(), std::vector<std::string>{"读取 journal 失败 " + journal().string() + ": " + too_large});
}

// A failure that rests on the file's content is answered again without a
// reading while the file keeps its status; a failure to read never is.
TEST_F(JournalTextTest, TheImportKeepsVerdictsOnContentNotFailuresToRead) {
  const std::string good = record_line(journal::BatchBegin{kBatchId, "/r", {}}) + record_line(renamed("a", "b"));
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a damaged line", good + "{\n" + record_line(renamed("c", "d"))},
      {"an invalid byte in the last line", good + "{\"kind\":\"\xff\"}\n"},
      {"an undo record opening a batch journal", record_line(journal::UndoRenamed{kBatchId, "b", "a"}) + good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(journal(), c.text);
    const std::vector<std::string> first = import();
    ASSERT_EQ(first.size(), 1u);
    const JournalReadCounts before = journal_read_counts();
    EXPECT_EQ(import(), first);
    EXPECT_EQ(journal_read_counts().import_bytes, before.import_bytes) << "read again";
    // Changed, it is read again.
    std::ofstream(journal(), std::ios::binary | std::ios::app) << record_line(renamed("e", "f"));
    EXPECT_EQ(import().size(), 1u);
    EXPECT_GT(journal_read_counts().import_bytes, before.import_bytes);
    std::filesystem::remove(journal());
  }

  write_file(journal(), good);
  {
    ScopedJournalReadSeam failing(kMaxJournalBytes, nullptr, [] { return EIO; });
    EXPECT_EQ(import(), std::vector<std::string>{"读取 journal 失败 " + journal().string() + ": " + os_error_text(EIO)});
  }
  ImportStats stats;
  EXPECT_EQ(import(&stats), std::vector<std::string>{}) << "a failure to read taken for a verdict";
  EXPECT_EQ(stats.rows_inserted, 2u);
}

}  // namespace
}  // namespace brindle
