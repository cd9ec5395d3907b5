// Cost of a history listing over 100 batch journals of 2,000 lines each,
// once their lines are in the history database, against the floor of what
// the listing must do anyway: read and parse every journal once. Prints
// history_list_ratio=<listing time / floor time>, then the ratio of
// first_import.cpp (the first import of a long history), as its last lines.
//
// Also shown, outside the ratio: the import that starts every rename run
// when nothing changed, and a listing right after one journal grew.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/history.h"
#include "engine/store/history_import.h"
#include "engine/store/journal_file.h"
#include "finished_batches.h"
#include "ratio_main.h"

namespace brindle {
namespace {

namespace fs = std::filesystem;

constexpr int kJournals = 100;
constexpr int kLines = 2000;

fs::path g_journals;

std::string batch_id(int j) { return bench::numbered_batch_id("3f2a6c1e-8d4b-4c7a-9e1f", j); }

std::string journal_text(const std::string& id) {
  return bench::finished_batch_journal(id, {.root = "/home/user/照片/2024",
                                            .root_id = FileIdentity{0x12345678ull, 2},
                                            .items = (kLines - 2) / 3,
                                            .target_prefix = "假期-",
                                            .size_base = 4200000});
}

void setup() {
  g_journals = bench::new_bench_journal_folder();
  for (int j = 0; j < kJournals; ++j) {
    std::ofstream(g_journals / (batch_id(j) + ".jsonl"), std::ios::binary) << journal_text(batch_id(j));
  }
  // The first listing mirrors every line; the measured ones find them there.
  Result<HistoryListing> first = load_history_list();
  if (!first || first->rows.size() != kJournals || !first->warnings.empty()) std::abort();
}

void BM_HistoryList(benchmark::State& state) {
  for (auto _ : state) {
    Result<HistoryListing> r = load_history_list();
    if (!r || r->rows.size() != kJournals || !r->warnings.empty()) {
      state.SkipWithError("listing failed or warned");
      return;
    }
    benchmark::DoNotOptimize(r->rows.data());
  }
}

void BM_ReadParseFloor(benchmark::State& state) {
  for (auto _ : state) {
    size_t records = 0;
    for (int j = 0; j < kJournals; ++j) {
      Result<ParsedJournal> p = read_journal_file(g_journals / (batch_id(j) + ".jsonl"));
      if (!p || !p->corrupt_lines.empty()) {
        state.SkipWithError("read failed");
        return;
      }
      records += p->records.size();
    }
    benchmark::DoNotOptimize(records);
  }
}

void BM_ImportUnchanged(benchmark::State& state) {
  for (auto _ : state) {
    Result<std::vector<std::string>> r = import_journal_dir(g_journals);
    if (!r || !r->empty()) {
      state.SkipWithError("import failed");
      return;
    }
  }
}

BENCHMARK(BM_HistoryList)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadParseFloor)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportUnchanged)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindle

int main(int argc, char** argv) {
  brindle::setup();
  const int rc = brindle::bench::run_ratios_main(
      argc, argv,
      {{"BM_HistoryList", "BM_ReadParseFloor", "history_list_ratio"},
       {"BM_FirstImport", "BM_FirstImportFloor", "history_first_import_ratio"}});
  std::error_code ec;
  std::filesystem::remove_all(brindle::g_journals.parent_path().parent_path().parent_path(), ec);
  return rc;
}
