#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/store/history_db.h"
#include "engine/store/history_import.h"
#include "store_test_util.h"

namespace brindle {
namespace {

using testing::all_rows;
using testing::kBatchId;
using testing::read_file;
using testing::renamed;
using testing::write_file;

// Waits until the file system's clock has moved past the last change of
// `path`, touching `probe` to read it: any change of `path` from now on gets
// a later status time. The clock ticks in steps of milliseconds or more, and
// a change within the same tick could leave the status as it was.
void wait_for_file_clock_after(const std::filesystem::path& path, const std::filesystem::path& probe) {
  auto ns = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const int64_t last = std::max(ns(st.st_mtim), ns(st.st_ctim));
  for (;;) {
    write_file(probe, "");
    ASSERT_EQ(::stat(probe.c_str(), &st), 0);
    if (ns(st.st_ctim) > last) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class HistoryDbTest : public testing::TempDirTest {
 protected:
  std::string line(const JournalRecord& r) { return serialize_journal_record(r) + "\n"; }
  std::string batch_name() { return std::string(kBatchId) + ".jsonl"; }
};

TEST_F(HistoryDbTest, JournalNameChecks) {
  const std::string uuid = kBatchId;
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", "journal_name 必须以 .jsonl 结尾: "},
      {"a.json", "journal_name 必须以 .jsonl 结尾: a.json"},
      {"a.JSONL", "journal_name 必须以 .jsonl 结尾: a.JSONL"},
      {"../a.jsonl", "journal_name 非法（含路径字符）: ../a.jsonl"},
      {"a/b.jsonl", "journal_name 非法（含路径字符）: a/b.jsonl"},
      {"a\\b.jsonl", "journal_name 非法（含路径字符）: a\\b.jsonl"},
      {"a b.jsonl", "journal_name stem 非法 batch_id: a b.jsonl"},
      {".jsonl", "journal_name stem 非法 batch_id: .jsonl"},
      {uuid + ".jsonl", ""},
      {uuid + "-undo-" + uuid + ".jsonl", ""},
  };
  for (const auto& c : cases) {
    Status s = check_journal_name(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error(), c.error);
    }
  }
}

TEST_F(HistoryDbTest, OpenCreatesExactSchemaAndSettings) {
  auto db = open_history_db(dir_ / "a" / "b");
  ASSERT_TRUE(db.ok()) << db.error();
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db->handle(), "SELECT sql FROM sqlite_master", -1, &st, nullptr), SQLITE_OK);
  std::vector<std::string> objects;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    objects.push_back(t ? reinterpret_cast<const char*>(t) : "<autoindex>");
  }
  sqlite3_finalize(st);
  ASSERT_EQ(objects.size(), 2u);  // the table and its primary-key index
  EXPECT_EQ(objects[0],
            "CREATE TABLE rename_records (journal_name TEXT NOT NULL,line_no INTEGER NOT NULL,kind "
            "TEXT NOT NULL,payload_json TEXT NOT NULL,recorded_at INTEGER NOT NULL,PRIMARY "
            "KEY(journal_name, line_no))");
  auto pragma = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db->handle(), sql, -1, &s, nullptr);
    sqlite3_step(s);
    std::string v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return v;
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "2");
}

TEST_F(HistoryDbTest, OpenFailures) {
  write_file(dir_ / "file", "x");
  auto not_dir = open_history_db(dir_ / "file" / "sub");
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error(), "创建历史目录失败 " + (dir_ / "file" / "sub").string() + ": Not a directory (os error 20)");

  std::filesystem::create_directory(dir_ / "history.sqlite3");
  auto blocked = open_history_db(dir_);
  ASSERT_FALSE(blocked.ok());
  // A folder is not a file with a second name, whatever its link count:
  // SQLite refuses it with its own text.
  EXPECT_EQ(blocked.error(), "打开历史数据库失败: unable to open database file");

  auto migrated = migrate_journals_to_history(dir_);
  ASSERT_EQ(migrated.size(), 1u);
  EXPECT_EQ(migrated[0], "历史数据库迁移失败（原始日志保留）: " + blocked.error());
}

// Each of the names SQLite opens, as a symbolic link or as a second name of
// a user's file, is refused with its own text before SQLite writes a byte.
TEST_F(HistoryDbTest, OpenRefusesEachOfItsNamesAsALinkOrASecondName) {
  namespace fs = std::filesystem;
  for (const char* name : {"history.sqlite3", "history.sqlite3-wal", "history.sqlite3-shm", "history.sqlite3-journal"}) {
    for (const bool hard : {false, true}) {
      SCOPED_TRACE(std::string(name) + (hard ? " hard link" : " symbolic link"));
      const fs::path base = dir_ / (std::string(name) + (hard ? "-hard" : "-soft"));
      const fs::path journals = base / "journals", users = base / "notes";
      fs::create_directories(journals);
      write_file(users, "the user's own bytes");
      if (hard) {
        fs::create_hard_link(users, journals / name);
      } else {
        fs::create_symlink(users, journals / name);
      }

      auto db = open_history_db(journals);
      ASSERT_FALSE(db.ok());
      const std::string why = hard ? ": the file has 2 hard links, so writing it would change a file under another name"
                                   : ": Too many levels of symbolic links (os error 40)";
      EXPECT_EQ(db.error(), "打开历史数据库失败: " + (fs::canonical(journals) / name).string() + why);
      EXPECT_EQ(read_file(users), "the user's own bytes");
      if (std::string(name) != "history.sqlite3") {
        EXPECT_FALSE(fs::exists(journals / "history.sqlite3")) << "SQLite opened the database";
      }
    }
  }
}

// A link under the database's name or one of its companions' names would
// let the program add its table to, or switch to WAL, a file of the user's.
TEST_F(HistoryDbTest, OpenRefusesALinkUnderItsNamesAndTouchesNothingBehindIt) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    const char* name;   // the link's name inside the journal folder
    bool to_database;   // to the user's SQLite file, else dangling
  } cases[] = {
      {"database to another SQLite file", "history.sqlite3", true},
      {"dangling database", "history.sqlite3", false},
      {"WAL file", "history.sqlite3-wal", false},
      {"shared-memory file", "history.sqlite3-shm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path journals = dir_ / c.what / "journals", elsewhere = dir_ / c.what / "elsewhere";
    fs::create_directories(journals);
    fs::create_directories(elsewhere);
    if (std::string(c.name) != "history.sqlite3") {
      ASSERT_TRUE(open_history_db(journals).ok());
    }
    sqlite3* user = nullptr;
    const fs::path user_db = elsewhere / "notes.db";
    ASSERT_EQ(sqlite3_open(user_db.c_str(), &user), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(user, "CREATE TABLE notes (t TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(user);
    const std::string before = read_file(user_db);
    const fs::path target = c.to_database ? user_db : elsewhere / "created";
    fs::create_symlink(target, journals / c.name);

    auto db = open_history_db(journals);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().rfind("打开历史数据库失败: ", 0), 0u) << db.error();
    EXPECT_EQ(read_file(user_db), before);
    EXPECT_FALSE(fs::exists(elsewhere / "created"));
    EXPECT_FALSE(fs::exists(elsewhere / "notes.db-wal"));
  }

  // The folder itself may be reached through a link: only the names inside
  // it are held to being no links.
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
  ASSERT_TRUE(open_history_db(dir_ / "linked" / "journals").ok());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "real" / "journals" / "history.sqlite3")));
}

TEST_F(HistoryDbTest, InsertVerifiesAndNeverOverwrites) {
  auto db = open_history_db(dir_);
  ASSERT_TRUE(db.ok()) << db.error();
  const auto rec = renamed("a", "b");
  auto zero = insert_history_record(*db, batch_name(), 0, rec);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "line_no 越界: 0");
  auto huge = insert_history_record(*db, batch_name(), uint64_t{1} << 63, rec);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "line_no 越界: 9223372036854775808");
  EXPECT_EQ(insert_history_record(*db, "x.json", 1, rec).error(), "journal_name 必须以 .jsonl 结尾: x.json");

  auto first = insert_history_record(*db, batch_name(), 1, rec);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*insert_history_record(*db, batch_name(), INT64_MAX, rec));
  const auto before = all_rows(dir_);
  usleep(3000);
  auto again = insert_history_record(*db, batch_name(), 1, rec);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(*again);
  ASSERT_TRUE(mirror_in_transaction(*db, batch_name(), 1, rec).ok());  // identical: success

  Status conflict = mirror_in_transaction(*db, batch_name(), 1, renamed("a", "c"));
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error(), "不可变冲突: " + batch_name() + ":1 已存在不同 payload，保留旧数据");
  EXPECT_EQ(sqlite3_get_autocommit(db->handle()), 1);  // rolled back

  const auto after = all_rows(dir_);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].kind, "renamed");
  EXPECT_EQ(after[0].line_no, 1);
  EXPECT_EQ(after[0].payload, serialize_journal_record(rec));
  EXPECT_EQ(after[0].recorded_at, before[0].recorded_at);
  EXPECT_EQ(after[1].line_no, INT64_MAX);
}

TEST_F(HistoryDbTest, ImportMirrorsEachFileOnceInNameOrder) {
  const std::string undo_name = std::string(kBatchId) + "-undo-0a2b3c4d-8d4b-4c7a-9e1f-3f2a6c1e5e6f.jsonl";
  // Other spacing and key order than the writer's, a blank line 2 and CR LF.
  write_file(dir_ / batch_name(),
             line(renamed("a", "b")) + " \t\r\n" +
                 R"({ "target":"d", "source":"c", "batch_id":")" + kBatchId + "\", \"kind\":\"renamed\" }\r\n");
  write_file(dir_ / undo_name, line(journal::UndoRenamed{kBatchId, "y", "x"}));
  // Not candidates, nothing reported: wrong case, a folder, no extension,
  // a link, a FIFO.
  write_file(dir_ / "x.JSONL", "garbage");
  write_file(dir_ / ".jsonl", "garbage");
  std::filesystem::create_directory(dir_ / "y.jsonl");
  std::filesystem::create_symlink(dir_ / batch_name(), dir_ / "z.jsonl");
  ASSERT_EQ(mkfifo((dir_ / "f.jsonl").c_str(), 0600), 0);

  auto first = import_journal_dir(dir_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->empty()) << (*first)[0];
  auto rows = all_rows(dir_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].journal_name, undo_name);  // '-' sorts before '.'
  EXPECT_EQ(rows[1].journal_name, batch_name());
  EXPECT_EQ(rows[1].line_no, 1);
  EXPECT_EQ(rows[2].line_no, 3);
  EXPECT_EQ(rows[2].payload, serialize_journal_record(renamed("c", "d")));

  auto second = import_journal_dir(dir_);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->empty());
  auto rows2 = all_rows(dir_);
  ASSERT_EQ(rows2.size(), 3u);
  EXPECT_EQ(rows2[2].recorded_at, rows[2].recorded_at);
}

TEST_F(HistoryDbTest, ImportFailuresRollBackOnlyTheirFile) {
  const std::string good = "00000000-0000-4000-8000-000000000001.jsonl";
  const std::string bad_line = "00000000-0000-4000-8000-000000000002.jsonl";
  const std::string changed = "00000000-0000-4000-8000-000000000003.jsonl";
  write_file(dir_ / good, line(renamed("a", "b")));
  std::string five;
  for (int i = 0; i < 4; ++i) five += line(renamed("a" + std::to_string(i), "b"));
  write_file(dir_ / bad_line, five + "{\"kind\":\"renamed\"}\n" + line(renamed("z", "z")));
  write_file(dir_ / changed, line(renamed("a", "b")) + line(renamed("c", "d")));
  ASSERT_TRUE(import_journal_dir(dir_).ok());
  ASSERT_EQ(all_rows(dir_).size(), 3u);  // good: 1 row, changed: 2 rows

  // Line 1 of `changed` is altered after it was mirrored; a new line 3 too.
  write_file(dir_ / changed, line(renamed("a", "X")) + line(renamed("c", "d")) + line(renamed("e", "f")));
  write_file(dir_ / "a b.jsonl", line(renamed("a", "b")));
  write_file(dir_ / "00000000-0000-4000-8000-000000000004.jsonl", std::string("\xff\n"));

  auto r = import_journal_dir(dir_);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::vector<std::string> expected = {
      format_line_parse_error(dir_ / bad_line, 5,
                              "missing field `batch_id` at line 1 column 18"),
      "不可变冲突: " + changed + ":1 已存在不同 payload，保留旧数据",
      "读取 journal 失败 " + (dir_ / "00000000-0000-4000-8000-000000000004.jsonl").string() +
          ": stream did not contain valid UTF-8",
      "journal_name stem 非法 batch_id: a b.jsonl",
  };
  EXPECT_EQ(*r, expected);
  const auto rows = all_rows(dir_);
  ASSERT_EQ(rows.size(), 3u);  // nothing of bad_line, nothing new of changed
  for (const auto& row : rows) {
    EXPECT_NE(row.journal_name, bad_line);
    EXPECT_NE(row.line_no, 3);
  }
  EXPECT_EQ(rows[1].payload, serialize_journal_record(renamed("a", "b")));
}

TEST_F(HistoryDbTest, EmptyAndBlankFilesImportQuietly) {
  write_file(dir_ / batch_name(), "");
  write_file(dir_ / "00000000-0000-4000-8000-000000000001.jsonl", "\n  \n\xe3\x80\x80\n");
  auto r = import_journal_dir(dir_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(all_rows(dir_).empty());
}


// The import's cost follows what changed: a journal that only grew has only
// its new lines checked, and one left alone is not even read once its status
// has settled.
TEST_F(HistoryDbTest, ImportChecksOnlyWhatChangedSinceTheLastImport) {
  const std::string other = "00000000-0000-4000-8000-000000000001.jsonl";
  write_file(dir_ / batch_name(), line(renamed("a", "b")) + line(renamed("c", "d")) + line(renamed("e", "f")));
  write_file(dir_ / other, line(renamed("x", "y")) + line(renamed("z", "w")));
  auto import = [&](int64_t settle_ms) {
    ImportStats stats;
    HistoryDbOptions options;
    options.settle_ms = settle_ms;
    auto r = import_journal_dir(dir_, options, &stats);
    EXPECT_TRUE(r.ok()) << r.error();
    return std::make_pair(r.ok() ? *r : std::vector<std::string>{"failed"}, stats);
  };
  auto [texts, stats] = import(3000);
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(stats.lines_checked, 5u);
  EXPECT_EQ(stats.rows_inserted, 5u);

  // Just written: the status may not yet tell a later change apart, so the
  // files are read again, but their checked prefix needs no line checked.
  std::tie(texts, stats) = import(3000);
  EXPECT_EQ(stats.files_unchanged, 0u);
  EXPECT_EQ(stats.lines_checked, 0u);
  std::tie(texts, stats) = import(0);
  std::tie(texts, stats) = import(0);
  EXPECT_EQ(stats.files_unchanged, 2u);
  EXPECT_EQ(stats.lines_checked, 0u);

  // Appends: a record, a blank line, then half a record as a running writer
  // may leave it.
  std::ofstream(dir_ / batch_name(), std::ios::app) << line(renamed("g", "h")) << "\n" << "{\"kind\":\"ren";
  std::tie(texts, stats) = import(0);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find(" 第 6 行 JSON 非法: "), std::string::npos) << texts[0];
  EXPECT_EQ(stats.files_unchanged, 1u);
  EXPECT_EQ(stats.lines_checked, 2u);  // lines 4 and 6
  EXPECT_EQ(stats.rows_inserted, 0u);  // the file failed: nothing of it inserted

  std::ofstream(dir_ / batch_name(), std::ios::app)
      << "amed\",\"batch_id\":\"" << kBatchId << "\",\"source\":\"i\",\"target\":\"j\"}";
  std::tie(texts, stats) = import(0);
  EXPECT_TRUE(texts.empty()) << texts[0];
  EXPECT_EQ(stats.lines_checked, 2u);
  EXPECT_EQ(stats.rows_inserted, 2u);
  // Line 6 has no line feed yet: it alone is checked again next time.
  std::ofstream(dir_ / batch_name(), std::ios::app) << "\n";
  std::tie(texts, stats) = import(0);
  EXPECT_EQ(stats.lines_checked, 1u);
  EXPECT_EQ(stats.rows_inserted, 0u);

  const auto rows = all_rows(dir_);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[5].line_no, 4);
  EXPECT_EQ(rows[6].line_no, 6);
  EXPECT_EQ(rows[6].payload, serialize_journal_record(renamed("i", "j")));
}

// However a mirrored journal is changed, the import still finds the changed
// line, also after its status had settled (settle 0 here) and with the
// modification time put back; a mere copy of the same bytes is no change.
TEST_F(HistoryDbTest, ImportStillCatchesEveryEditAfterMirroring) {
  const std::string l1 = line(renamed("a", "b")), l2 = line(renamed("c", "d")), l3 = line(renamed("e", "f"));
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> edit;
    uint64_t conflict_line;  // 0: none
    uint64_t lines_checked;
  } cases[] = {
      {"same size, mtime put back",
       [&](const auto& p) {
         struct stat st {};
         ::stat(p.c_str(), &st);
         write_file(p, l1 + line(renamed("c", "X")) + l3);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       },
       2, 2},
      {"edited and appended", [&](const auto& p) { write_file(p, line(renamed("a", "X")) + l2 + l3 + l1); }, 1, 1},
      {"shorter, other bytes", [&](const auto& p) { write_file(p, line(renamed("q", "b"))); }, 1, 1},
      {"same bytes copied over",
       [&](const auto& p) {
         write_file(p.string() + ".tmp", l1 + l2 + l3);
         std::filesystem::rename(p.string() + ".tmp", p);
       },
       0, 0},
      {"appended after a blank line", [&](const auto& p) { write_file(p, l1 + l2 + l3 + "\n" + l1); }, 0, 1},
  };
  HistoryDbOptions settled;
  settled.settle_ms = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path folder = dir_ / std::to_string(&c - cases);
    std::filesystem::create_directory(folder);
    const std::filesystem::path journal = folder / batch_name();
    write_file(journal, l1 + l2 + l3);
    ASSERT_TRUE(import_journal_dir(folder, settled).ok());
    ASSERT_TRUE(import_journal_dir(folder, settled).ok());  // now settled
    wait_for_file_clock_after(journal, dir_ / "clock-probe");
    c.edit(journal);
    for (int round = 0; round < 2; ++round) {  // a conflict is reported every time
      ImportStats stats;
      auto r = import_journal_dir(folder, settled, &stats);
      ASSERT_TRUE(r.ok()) << r.error();
      if (c.conflict_line == 0) {
        EXPECT_TRUE(r->empty()) << (*r)[0];
      } else {
        EXPECT_EQ(*r, std::vector<std::string>{"不可变冲突: " + batch_name() + ":" + std::to_string(c.conflict_line) +
                                               " 已存在不同 payload，保留旧数据"});
      }
      if (round == 0) {
        EXPECT_EQ(stats.lines_checked, c.lines_checked);
      }
    }
    const auto rows = all_rows(folder);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0].payload + "\n", l1);
    EXPECT_EQ(rows[1].payload + "\n", l2);
  }
}

// Once an import found every journal settled and unchanged, a later import
// of the same folder answers from memory without opening the database or a
// journal; any change to a journal or to the database files brings back the
// full import, whose answer is the one that counts.
TEST_F(HistoryDbTest, ImportOfAnUntouchedFolderIsSkippedUntilSomethingChanges) {
  const std::string other = "00000000-0000-4000-8000-000000000001.jsonl";
  const std::string l1 = line(renamed("a", "b")), l2 = line(renamed("c", "d"));
  HistoryDbOptions settled;
  settled.settle_ms = 0;
  HistoryDbOptions full_only = settled;
  full_only.reuse_unchanged_folder = false;
  auto import = [&](const std::filesystem::path& folder, const HistoryDbOptions& options) {
    ImportStats stats;
    auto r = import_journal_dir(folder, options, &stats);
    EXPECT_TRUE(r.ok()) << r.error();
    return std::make_pair(r.ok() ? *r : std::vector<std::string>{"failed"}, stats);
  };
  const std::string conflict_line_1 = "不可变冲突: " + batch_name() + ":1 已存在不同 payload，保留旧数据";
  auto replace = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to.string() + ".tmp");
    std::filesystem::rename(to.string() + ".tmp", to);
  };
  std::vector<HistoryDb> kept_open;
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
    std::vector<std::string> answer;
    uint64_t rows_inserted;
  } cases[] = {
      {"journal appended", [&](const auto& f) { std::ofstream(f / batch_name(), std::ios::app) << l2; }, {}, 1},
      {"journal added", [&](const auto& f) { write_file(f / "00000000-0000-4000-8000-000000000002.jsonl", l1); }, {}, 1},
      {"journal removed", [&](const auto& f) { std::filesystem::remove(f / other); }, {}, 0},
      {"journal replaced by the same bytes",
       [&](const auto& f) { replace(f / batch_name(), f / batch_name()); }, {}, 0},
      {"journal turned into a link", [&](const auto& f) {
         std::filesystem::rename(f / other, f / "kept");
         std::filesystem::create_symlink(f / "kept", f / other);
       }, {}, 0},
      {"database deleted", [&](const auto& f) { std::filesystem::remove(f / kHistoryDbFileName); }, {}, 3},
      {"database replaced by one with another first row",
       [&](const auto& f) {
         const std::filesystem::path elsewhere = f / "elsewhere";
         std::filesystem::create_directory(elsewhere);
         write_file(elsewhere / batch_name(), line(renamed("a", "X")));
         ASSERT_TRUE(import_journal_dir(elsewhere).ok());
         replace(elsewhere / kHistoryDbFileName, f / kHistoryDbFileName);
       },
       {conflict_line_1}, 2},
      {"database written by another connection",
       [&](const auto& f) {
         auto db = open_history_db(f);
         ASSERT_TRUE(db.ok()) << db.error();
         ASSERT_TRUE(mirror_in_transaction(*db, "00000000-0000-4000-8000-000000000003.jsonl", 1, renamed("p", "q")).ok());
         kept_open.push_back(std::move(*db));  // left open: the write stays in the WAL
       },
       {}, 0},
      {"a journal that fails",
       [&](const auto& f) { std::ofstream(f / other, std::ios::app) << "not json\n"; },
       {"placeholder"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path folder = dir_ / std::to_string(&c - cases);
    std::filesystem::create_directory(folder);
    write_file(folder / batch_name(), l1);
    write_file(folder / other, l1 + l2);
    bool skipped = false;
    for (int round = 0; round < 6 && !skipped; ++round) skipped = import(folder, settled).second.folder_unchanged;
    ASSERT_TRUE(skipped);
    auto [texts, stats] = import(folder, settled);
    EXPECT_TRUE(stats.folder_unchanged);
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(stats.files_unchanged, 2u);
    EXPECT_EQ(stats.lines_checked, 0u);
    EXPECT_EQ(import(folder, full_only).first, texts);  // the full import agrees

    wait_for_file_clock_after(folder / batch_name(), dir_ / "clock-probe");
    c.change(folder);
    std::tie(texts, stats) = import(folder, settled);
    EXPECT_FALSE(stats.folder_unchanged);
    EXPECT_EQ(stats.rows_inserted, c.rows_inserted);
    std::vector<std::string> expected = c.answer;
    if (expected == std::vector<std::string>{"placeholder"}) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_NE(texts[0].find(" 第 3 行 JSON 非法: "), std::string::npos) << texts[0];
      expected = texts;
      // A failure is never remembered: every import reads the folder again.
      auto again = import(folder, settled);
      EXPECT_FALSE(again.second.folder_unchanged);
      EXPECT_EQ(again.first, expected);
    } else {
      EXPECT_EQ(texts, expected);
    }
    EXPECT_EQ(import(folder, full_only).first, expected);
  }
}

// The memo stands for an import only while nothing else wrote the database
// meanwhile: an import during which another connection writes a row, every
// journal settled and unchanged, is not remembered, and the next one runs
// in full.
TEST_F(HistoryDbTest, AnImportDuringWhichTheDatabaseIsWrittenIsNotRemembered) {
  write_file(dir_ / batch_name(), line(renamed("a", "b")));
  HistoryDbOptions settled;
  settled.settle_ms = 0;
  auto import = [&](const HistoryDbOptions& options) {
    ImportStats stats;
    auto r = import_journal_dir(dir_, options, &stats);
    EXPECT_TRUE(r.ok() && r->empty());
    return stats;
  };
  bool remembered = false;
  for (int round = 0; round < 6 && !remembered; ++round) remembered = import(settled).remembered;
  ASSERT_TRUE(remembered);

  HistoryDbOptions written_meanwhile = settled;
  written_meanwhile.reuse_unchanged_folder = false;  // runs the import, which the seam needs
  written_meanwhile.while_importing = [&] {
    auto other = open_history_db(dir_);
    ASSERT_TRUE(other.ok()) << other.error();
    ASSERT_TRUE(mirror_in_transaction(*other, "00000000-0000-4000-8000-000000000003.jsonl", 1, renamed("p", "q")).ok());
  };
  const ImportStats during = import(written_meanwhile);
  EXPECT_EQ(during.files_unchanged, 1u);  // qualified on its journals alone
  EXPECT_FALSE(during.remembered);
  const ImportStats next = import(settled);
  EXPECT_FALSE(next.folder_unchanged);
  EXPECT_EQ(next.files_unchanged, 1u);
  EXPECT_EQ(all_rows(dir_).size(), 2u);
}

// Imports of the same folder from several threads agree with each other.
TEST_F(HistoryDbTest, ConcurrentImportsOfAnUntouchedFolderAgree) {
  write_file(dir_ / batch_name(), line(renamed("a", "b")));
  HistoryDbOptions settled;
  settled.settle_ms = 0;
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(import_journal_dir(dir_, settled).ok());
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = import_journal_dir(dir_, settled);
        if (!r.ok() || !r->empty()) ++bad;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(all_rows(dir_).size(), 1u);
}

}  // namespace
}  // namespace brindle
