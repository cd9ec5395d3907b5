// Opening the detail of one batch of 2,000 files of 10 MB (sparse, see
// hashing_floor.h): the analysis reads the journals and hashes what lies
// under every item's names. Two ratios, printed last:
//   detail_ratio: against one `openssl dgst -sha256` process over the same
//     files (goal: under 0.4 on an 8-core machine);
//   detail_one_thread_ratio: against one thread hashing them the program's
//     way, which is what the analysis cost before it used every core.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/uuid.h"
#include "engine/execute.h"
#include "engine/history.h"
#include "hashing_floor.h"
#include "ratio_main.h"

namespace brindle {
namespace {

namespace fs = std::filesystem;

// One batch, run once for all repetitions; removed at exit.
struct RenamedBatch {
  fs::path base;
  fs::path folder;
  std::string batch_id;
  bool ok = false;

  RenamedBatch() {
    char tmpl[] = "/tmp/brindle-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    base = tmpl;
    folder = base / "shoot";
    // The detail finds the journal folder through XDG_DATA_HOME.
    setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    Plan plan;
    if (!bench::write_large_files(folder) || !bench::large_ready_plan(folder, plan)) return;
    batch_id = new_uuid_v4();
    ExecuteContext ctx{base / "data" / "com.brindle.trellis" / "rename-journal", fs::canonical(folder).string(), plan,
                       batch_id, nullptr, std::make_shared<std::atomic<bool>>(false), {}};
    Result<ExecuteOutcome> r = execute_plan(ctx);
    ok = r.ok() && r->items.size() == static_cast<size_t>(bench::kLargeFiles);
  }
  ~RenamedBatch() { remove(); }
  void remove() {
    std::error_code ec;
    if (!base.empty()) fs::remove_all(base, ec);
    base.clear();
  }
};

RenamedBatch& batch() {
  static RenamedBatch b;
  return b;
}

void BM_Detail(benchmark::State& state) {
  if (!batch().ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    Result<BatchDetail> d = load_batch_detail(EngineEnv{}, batch().batch_id);
    if (!d.ok() || d->undoable.size() != static_cast<size_t>(bench::kLargeFiles)) {
      state.SkipWithError(d.ok() ? "not every item undoable" : d.error().c_str());
      return;
    }
  }
}

void BM_OpensslDgst(benchmark::State& state) {
  if (!batch().ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const auto files = bench::large_paths(batch().folder, bench::large_target_name);
  for (auto _ : state) {
    if (!bench::openssl_dgst(files)) {
      state.SkipWithError("openssl dgst failed");
      return;
    }
  }
}

void BM_OneThread(benchmark::State& state) {
  if (!batch().ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const auto files = bench::large_paths(batch().folder, bench::large_target_name);
  for (auto _ : state) {
    if (!bench::hash_one_thread(files)) {
      state.SkipWithError("hashing failed");
      return;
    }
  }
}

BENCHMARK(BM_Detail)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslDgst)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneThread)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindle

int main(int argc, char** argv) {
  std::printf("cores=%u\n", std::thread::hardware_concurrency());
  const int status = brindle::bench::run_ratios_main(
      argc, argv,
      {{"BM_Detail", "BM_OpensslDgst", "detail_ratio"}, {"BM_Detail", "BM_OneThread", "detail_one_thread_ratio"}});
  brindle::batch().remove();
  return status;
}
