/*
 * Store tests build on these helpers: a fixture supplies a scratch folder, files go in and out as
 * raw bytes, and the history database is read back row by row for comparison. A missing or
 * unreadable database gives an empty vector, the same as an empty table, so a test that expects no
 * rows may want to check separately that the file exists.
 */
#pragma once
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/store/journal_record.h"

#include "support/temp_folder.h"

namespace brindle::testing {

// A fresh folder per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  // Members are initialised in declaration order, so folder_ has to stay above this line.
  std::filesystem::path dir_ = folder_.path();
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

struct Row {
  std::string journal_name;
  int64_t line_no;
  std::string kind;
  std::string payload;
  int64_t recorded_at;
};

// Every row of rename_records in insertion order, read through a connection
// of its own.
inline std::vector<Row> all_rows(const std::filesystem::path& folder) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  const auto file = (folder / "history.sqlite3").string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must be closed to free
    // it.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT journal_name, line_no, kind, payload_json, recorded_at FROM "
                     "rename_records ORDER BY rowid",
                     -1, &st, nullptr);
  // A failed prepare leaves st null, which skips the loop; finalising null does nothing.
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                    sqlite3_column_int64(st, 1),
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 2)),
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 3)),
                    sqlite3_column_int64(st, 4)});
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

inline constexpr const char* kBatchId = "3f2a6c1e-8d4b-4c7a-9e1f-0a2b3c4d5e6f";

inline JournalRecord renamed(const std::string& source, const std::string& target) {
  return journal::Renamed{kBatchId, source, target};
}

}  // namespace brindle::testing
