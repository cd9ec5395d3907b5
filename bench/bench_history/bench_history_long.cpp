// A long history: 500 finished batch journals of 2,000 items each, already
// mirrored into the history database, as a user who renames a shoot a week
// has after some years. Two ratios, printed last:
//   history_later_list_ratio: a listing once the run has listed before,
//     against the floor of stat'ing every journal (goal: within 3x);
//   history_first_list_ratio: the first listing of a run, against the floor
//     of reading the same journal bytes (goal: within 3x).
// Both listings are load_history_list as the command runs it, the import of
// unchanged journals included; history_later_scan_ratio shows the later
// listing's reading of the journals alone (scan_history), without the import.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "engine/history.h"
#include "engine/history_cache.h"
#include "engine/store/history_import.h"
#include "engine/store/journal_file.h"
#include "platform/file_util.h"
#include "finished_batches.h"
#include "ratio_main.h"

namespace brindle {
namespace {

namespace fs = std::filesystem;

constexpr int kBatches = 500;
constexpr int kItems = 2000;

fs::path g_journals;
std::vector<fs::path> g_paths;

std::string batch_id(int j) { return bench::numbered_batch_id("7b1d0c2e-5a4f-4e6b-8c3d", j); }

std::string journal_text(const std::string& id, int j) {
  return bench::finished_batch_journal(
      id, {.root = "/home/user/Bilder/Shooting " + std::to_string(j),
           .root_id = FileIdentity{0x12345678ull, 2u + static_cast<uint64_t>(j)},
           .items = kItems,
           .target_prefix = "Hochzeit-" + std::to_string(j) + "-"});
}

bool listing_ok(const Result<HistoryListing>& r) {
  return r && r->rows.size() == kBatches && r->warnings.empty();
}

void setup() {
  g_journals = bench::new_bench_journal_folder();
  for (int j = 0; j < kBatches; ++j) {
    g_paths.push_back(g_journals / journal_file_name(batch_id(j)));
    std::ofstream(g_paths.back(), std::ios::binary) << journal_text(batch_id(j), j);
  }
  if (Result<std::vector<std::string>> imported = import_journal_dir(g_journals); !imported || !imported->empty())
    std::abort();
  // The listing and the import keep only what has not changed for a few
  // seconds; a second import marks every journal settled, as a later run
  // finds them.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  if (Result<std::vector<std::string>> again = import_journal_dir(g_journals); !again || !again->empty()) std::abort();
}

void BM_FirstListing(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    BatchSummaryCache::process_wide().clear();
    state.ResumeTiming();
    Result<HistoryListing> r = load_history_list();
    if (!listing_ok(r)) {
      state.SkipWithError("listing failed or warned");
      return;
    }
    benchmark::DoNotOptimize(r->rows.data());
  }
}

void BM_LaterListing(benchmark::State& state) {
  if (!listing_ok(load_history_list())) {
    state.SkipWithError("listing failed or warned");
    return;
  }
  for (auto _ : state) {
    Result<HistoryListing> r = load_history_list();
    if (!listing_ok(r)) {
      state.SkipWithError("listing failed or warned");
      return;
    }
    benchmark::DoNotOptimize(r->rows.data());
  }
}

void BM_LaterScan(benchmark::State& state) {
  if (!listing_ok(load_history_list())) {
    state.SkipWithError("listing failed or warned");
    return;
  }
  for (auto _ : state) {
    Result<HistoryScan> r = scan_history(g_journals, &BatchSummaryCache::process_wide());
    if (!r || r->rows.size() != kBatches) {
      state.SkipWithError("scan failed");
      return;
    }
    benchmark::DoNotOptimize(r->rows.data());
  }
}

void BM_ReadBytesFloor(benchmark::State& state) {
  for (auto _ : state) {
    size_t bytes = 0;
    for (const fs::path& p : g_paths) {
      UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
      std::string text;
      if (!fd || read_all(fd.get(), text) != 0) {
        state.SkipWithError("read failed");
        return;
      }
      bytes += text.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_StatFloor(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t sizes = 0;
    for (const fs::path& p : g_paths) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) {
        state.SkipWithError("stat failed");
        return;
      }
      sizes += static_cast<uint64_t>(st.st_size);
    }
    benchmark::DoNotOptimize(sizes);
  }
}

BENCHMARK(BM_FirstListing)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBytesFloor)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterListing)->Iterations(1)->Repetitions(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterScan)->Iterations(1)->Repetitions(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatFloor)->Iterations(1)->Repetitions(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindle

int main(int argc, char** argv) {
  brindle::setup();
  const int rc = brindle::bench::run_ratios_main(
      argc, argv,
      {{"BM_LaterListing", "BM_StatFloor", "history_later_list_ratio"},
       {"BM_FirstListing", "BM_ReadBytesFloor", "history_first_list_ratio"},
       {"BM_LaterScan", "BM_StatFloor", "history_later_scan_ratio"}});
  std::error_code ec;
  std::filesystem::remove_all(brindle::g_journals.parent_path().parent_path().parent_path(), ec);
  return rc;
}
