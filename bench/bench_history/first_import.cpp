// The first import of a long history: 500 finished batches of 2,000 items
// (6,002 lines each, about 650 MB of journals) into a history database that
// does not exist yet, against the floor of inserting the same rows with the
// same commits: each journal read, its lines bound as they are (the journal
// holds every record in its stored form already) through one prepared
// statement, one transaction per journal, WAL and synchronous FULL as the
// mirror's connection has them. Prints history_first_import_ratio.
//
// The journals are written once into $TMPDIR/brindle-bench-import-500x2000
// and reused by later runs; only the database is removed before each import.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "engine/store/history_import.h"
#include "engine/store/journal_record.h"
#include "engine/store/journal_text.h"
#include "finished_batches.h"
#include "platform/file_util.h"

namespace brindle {
namespace {

namespace fs = std::filesystem;

constexpr int kBatches = 500;
constexpr int kItems = 2000;
constexpr int kLinesPerJournal = 2 + 3 * kItems;
// Written last: a folder without it was left half made and is made again.
constexpr const char* kCompleteMarker = "set-complete-v1";

std::string batch_id(int j) { return bench::numbered_batch_id("7c41d2e0-5b3a-4f6e-8a9d", j); }

std::string journal_text(const std::string& id) {
  return bench::finished_batch_journal(id, {.root = "/home/user/照片/2024-夏",
                                            .root_id = FileIdentity{0x1234567800000803ull, 2},
                                            .items = kItems,
                                            .source_base = 20000,
                                            .target_prefix = "2024-夏-海边-",
                                            .target_base = 1000,
                                            .file_index_base = 5000000,
                                            .size_base = 10485760,
                                            .mtime_base = 1719000000000});
}

fs::path journal_set() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "brindle-bench-import-500x2000";
  if (fs::exists(dir / kCompleteMarker)) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int j = 0; j < kBatches; ++j) {
    std::ofstream(dir / (batch_id(j) + ".jsonl"), std::ios::binary) << journal_text(batch_id(j));
  }
  std::ofstream(dir / kCompleteMarker) << "";
  return dir;
}

void remove_database(const fs::path& dir) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::remove(dir / (std::string(kHistoryDbFileName) + suffix));
  }
}

const fs::path& journals() {
  static const fs::path dir = journal_set();
  return dir;
}

void BM_FirstImport(benchmark::State& state) {
  const fs::path& dir = journals();
  for (auto _ : state) {
    state.PauseTiming();
    remove_database(dir);
    state.ResumeTiming();
    ImportStats stats;
    Result<std::vector<std::string>> r = import_journal_dir(dir, {}, &stats);
    if (!r || !r->empty() || stats.rows_inserted != uint64_t{kBatches} * kLinesPerJournal) {
      state.SkipWithError("import failed, warned or missed rows");
      return;
    }
  }
  remove_database(dir);  // a gigabyte; only the journals are kept for the next run
}

// The floor's own database, made the way the mirror makes its own.
struct FloorDb {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  ~FloorDb() {
    sqlite3_finalize(insert);
    sqlite3_close_v2(db);
  }
  bool open(const fs::path& file) {
    return sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr) == SQLITE_OK &&
           sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_exec(db,
                        "CREATE TABLE IF NOT EXISTS rename_records (journal_name TEXT NOT NULL,line_no INTEGER NOT "
                        "NULL,kind TEXT NOT NULL,payload_json TEXT NOT NULL,recorded_at INTEGER NOT NULL,PRIMARY "
                        "KEY(journal_name, line_no));",
                        nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v3(db,
                              "INSERT INTO rename_records (journal_name, line_no, kind, payload_json, recorded_at) "
                              "VALUES (?1, ?2, ?3, ?4, ?5)",
                              -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr) == SQLITE_OK;
  }
};

// The kind of each line of every journal of the set, which all have the
// same shape.
std::string_view kind_of_line(int line_no) {
  if (line_no == 1) return "batch_begin";
  if (line_no == kLinesPerJournal) return "batch_done";
  switch ((line_no - 2) % 3) {
    case 0: return "begin";
    case 1: return "renamed";
    default: return "item_done";
  }
}

bool insert_journal(FloorDb& f, const fs::path& path, const std::string& name, int64_t now) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd || read_all(fd.get(), text) != 0) return false;
  const std::vector<std::string_view> lines = split_journal_lines(text);
  if (sqlite3_exec(f.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view kind = kind_of_line(static_cast<int>(i + 1));
    sqlite3_bind_text(f.insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(f.insert, 2, static_cast<sqlite3_int64>(i + 1));
    sqlite3_bind_text(f.insert, 3, kind.data(), static_cast<int>(kind.size()), SQLITE_STATIC);
    sqlite3_bind_text(f.insert, 4, lines[i].data(), static_cast<int>(lines[i].size()), SQLITE_STATIC);
    sqlite3_bind_int64(f.insert, 5, now);
    const int rc = sqlite3_step(f.insert);
    sqlite3_reset(f.insert);
    if (rc != SQLITE_DONE) return false;
  }
  return sqlite3_exec(f.db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

void BM_FirstImportFloor(benchmark::State& state) {
  const fs::path& dir = journals();
  const fs::path scratch = dir / "floor";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    state.ResumeTiming();
    FloorDb f;
    if (!f.open(scratch / kHistoryDbFileName)) {
      state.SkipWithError("floor database");
      return;
    }
    for (int j = 0; j < kBatches; ++j) {
      const std::string name = batch_id(j) + ".jsonl";
      if (!insert_journal(f, dir / name, name, 1734480000000 + j)) {
        state.SkipWithError("floor insert");
        return;
      }
    }
  }
  fs::remove_all(scratch);
}

BENCHMARK(BM_FirstImport)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstImportFloor)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindle
