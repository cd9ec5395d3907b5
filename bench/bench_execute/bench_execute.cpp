// Cost of executing a ready plan of 2,000 files (re-check, lock, fingerprint,
// journal lines with their syncs and history rows, no-replace rename, folder
// sync) against two floors, one ratio each, printed last:
//   execute_ratio: as many single-line writes each followed by fdatasync as
//     the batch appended journal records, plus one plain renameat2 per file;
//     fewer flushes than the run makes (no mirror commits, no folder syncs),
//     so mostly the disk;
//   execute_same_flushes_ratio: the run's flushes in the run's order with no
//     other work: the journal created and its folders synced, then per file
//     its three journal lines with their mirror commits (flush_floor.h) and
//     the no-replace rename followed by the folder's fsync.
// And the run of a batch of large files (200 of 10 MB, hashing_floor.h),
// where hashing sets the pace rather than the disk's flushes:
//   execute_large_ratio: against one `openssl dgst -sha256` process over the
//     same files (goal: within 1.2); the run hashes each file twice, once in
//     the all-or-nothing check on every core and once under its lock;
//   execute_large_one_thread_ratio: against one thread hashing them the
//     program's way;
//   execute_large_same_flushes_ratio: against that process followed by the
//     run's flushes and renames alone, since on a disk whose flushes are slow
//     they, not the hashing, set the pace of a run of 200 files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "flush_floor.h"
#include "hashing_floor.h"
#include "ratio_main.h"
#include "common/uuid.h"
#include "engine/execute.h"
#include "platform/file_ops.h"

namespace brindle {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 2000;
constexpr size_t kFileBytes = 4096;

fs::path make_temp_dir() {
  char tmpl[] = "/tmp/brindle-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

std::string source_name(int i) { return "IMG_" + std::to_string(10000 + i) + ".jpg"; }
std::string target_name(int i) { return "假期 " + std::to_string(i) + ".jpg"; }

void write_files(const fs::path& folder) {
  fs::create_directories(folder);
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream out(folder / source_name(i), std::ios::binary);
    out << std::string(kFileBytes, static_cast<char>('a' + i % 26)) << i;
  }
}

// The plan a preview would have made: every file ready, with its fingerprint.
Plan ready_plan(const fs::path& folder) {
  Plan plan;
  plan.summary.plan_id = new_uuid_v4();
  FileOps& ops = native_file_ops();
  Result<DirHandle> dir = ops.open_root_dir(folder.string());
  if (!dir) std::abort();
  plan.root_identity = *ops.handle_identity(*dir);
  for (int i = 0; i < kFiles; ++i) {
    ProbeResult p = ops.probe_name(*dir, source_name(i));
    const auto* fp = std::get_if<HandleFingerprint>(&p);
    if (fp == nullptr) std::abort();
    PlanItem item;
    item.file_id = static_cast<uint32_t>(i);
    item.source_name = source_name(i);
    item.target_name = target_name(i);
    item.status = PlanStatus::ready();
    item.fingerprint = fp->fingerprint;
    plan.items.push_back(std::move(item));
  }
  plan.summary.total = plan.summary.ready = plan.items.size();
  return plan;
}

// Journal lines of a clean run: BatchBegin, three per file, BatchDone.
constexpr int kJournalLines = 1 + 3 * kFiles + 1;

void BM_Execute(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path base = make_temp_dir();
    const fs::path folder = base / "folder";
    write_files(folder);
    ExecuteContext ctx{base / "journal", fs::canonical(folder).string(), ready_plan(folder), new_uuid_v4(), nullptr,
                       std::make_shared<std::atomic<bool>>(false), {}};
    state.ResumeTiming();
    Result<ExecuteOutcome> r = execute_plan(ctx);
    state.PauseTiming();
    if (!r.ok() || r->items.size() != static_cast<size_t>(kFiles) ||
        !std::all_of(r->items.begin(), r->items.end(), [](const ExecuteItemResult& i) { return i.ok; })) {
      state.SkipWithError(r.ok() ? "a file failed" : r.error().c_str());
      return;
    }
    fs::remove_all(base);
    state.ResumeTiming();
  }
}

void BM_Floor(benchmark::State& state) {
  const std::string line(300, 'j');
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path base = make_temp_dir();
    const fs::path folder = base / "folder";
    write_files(folder);
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd fd(::open((base / "floor.jsonl").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
    state.ResumeTiming();
    for (int i = 0; i < kJournalLines; ++i) {
      if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
          ::fdatasync(fd.get()) != 0) {
        state.SkipWithError("write or fdatasync failed");
        return;
      }
    }
    for (int i = 0; i < kFiles; ++i) {
      if (::renameat2(dir.get(), source_name(i).c_str(), dir.get(), target_name(i).c_str(), RENAME_NOREPLACE) != 0) {
        state.SkipWithError("renameat2 failed");
        return;
      }
    }
    state.PauseTiming();
    fd.reset();
    dir.reset();
    fs::remove_all(base);
    state.ResumeTiming();
  }
}

// fsyncs `dir` and every folder above it, as a new journal's name is made
// durable.
bool sync_folder_and_above(fs::path dir) {
  for (;;) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return false;
    if (dir == dir.root_path()) return true;
    dir = dir.parent_path();
  }
}

void BM_SameFlushesFloor(benchmark::State& state) {
  // The run's journal lines by their usual lengths.
  const std::string batch_begin(196, 'b'), begin(430, 'i'), renamed(121, 'r'), item_done(122, 'd'),
      batch_done(90, 'e');
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path base = make_temp_dir();
    const fs::path folder = base / "folder";
    const fs::path journal = base / "journal";
    write_files(folder);
    fs::create_directory(journal);
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    state.ResumeTiming();
    bench::FlushFloor floor(journal);
    bool ok = floor.ok() && sync_folder_and_above(journal) && floor.append(batch_begin);
    for (int i = 0; ok && i < kFiles; ++i) {
      ok = floor.append(begin) &&
           ::renameat2(dir.get(), source_name(i).c_str(), dir.get(), target_name(i).c_str(), RENAME_NOREPLACE) == 0 &&
           ::fsync(dir.get()) == 0 && floor.append(renamed) && floor.append(item_done);
    }
    ok = ok && floor.append(batch_done);
    if (!ok) {
      state.SkipWithError("a write, rename or flush failed");
      return;
    }
    state.PauseTiming();
    dir.reset();
    fs::remove_all(base);
    state.ResumeTiming();
  }
}

// The large files under their source names and their plan, made once; each
// run renames them and they are renamed back before the next.
struct LargeFiles {
  fs::path base = make_temp_dir();
  fs::path folder = base / "folder";
  bool ok = bench::write_large_files(folder);
  std::vector<std::string> paths = bench::large_paths(folder, bench::large_source_name);
  Plan plan;
  LargeFiles() { ok = ok && bench::large_ready_plan(folder, plan); }
  ~LargeFiles() { remove(); }
  void remove() {
    std::error_code ec;
    if (!base.empty()) fs::remove_all(base, ec);
    base.clear();
  }
};

LargeFiles& large_files() {
  static LargeFiles files;
  return files;
}

void BM_ExecuteLarge(benchmark::State& state) {
  LargeFiles& files = large_files();
  if (!files.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    ExecuteContext ctx{files.base / ("journal-" + new_uuid_v4()), fs::canonical(files.folder).string(), files.plan,
                       new_uuid_v4(), nullptr, std::make_shared<std::atomic<bool>>(false), {}};
    state.ResumeTiming();
    Result<ExecuteOutcome> r = execute_plan(ctx);
    state.PauseTiming();
    if (!r.ok() || r->items.size() != static_cast<size_t>(bench::kLargeFiles) ||
        !std::all_of(r->items.begin(), r->items.end(), [](const ExecuteItemResult& i) { return i.ok; })) {
      state.SkipWithError(r.ok() ? "a file failed" : r.error().c_str());
      return;
    }
    // A rename keeps identity, size, time and content: the plan holds again.
    for (int i = 0; i < bench::kLargeFiles; ++i) {
      fs::rename(files.folder / bench::large_target_name(i), files.folder / bench::large_source_name(i));
    }
    state.ResumeTiming();
  }
}

void BM_LargeOpensslDgst(benchmark::State& state) {
  for (auto _ : state) {
    if (!large_files().ok || !bench::openssl_dgst(large_files().paths)) {
      state.SkipWithError("openssl dgst failed");
      return;
    }
  }
}

void BM_LargeOneThread(benchmark::State& state) {
  for (auto _ : state) {
    if (!large_files().ok || !bench::hash_one_thread(large_files().paths)) {
      state.SkipWithError("hashing failed");
      return;
    }
  }
}

// One hashing process over the files, then the run's flushes and renames in
// the run's order with no other work (as BM_SameFlushesFloor, for these
// files): what a run of them cannot go below, hashing each file once.
void BM_LargeHashAndFlushesFloor(benchmark::State& state) {
  LargeFiles& files = large_files();
  const std::string batch_begin(196, 'b'), begin(430, 'i'), renamed(121, 'r'), item_done(122, 'd'),
      batch_done(90, 'e');
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path journal = files.base / ("floor-" + new_uuid_v4());
    fs::create_directory(journal);
    UniqueFd dir(::open(files.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    state.ResumeTiming();
    bool ok = files.ok && bench::openssl_dgst(files.paths);
    bench::FlushFloor floor(journal);
    ok = ok && floor.ok() && sync_folder_and_above(journal) && floor.append(batch_begin);
    for (int i = 0; ok && i < bench::kLargeFiles; ++i) {
      ok = floor.append(begin) &&
           ::renameat2(dir.get(), bench::large_source_name(i).c_str(), dir.get(), bench::large_target_name(i).c_str(),
                       RENAME_NOREPLACE) == 0 &&
           ::fsync(dir.get()) == 0 && floor.append(renamed) && floor.append(item_done);
    }
    ok = ok && floor.append(batch_done);
    state.PauseTiming();
    if (!ok) {
      state.SkipWithError("hashing, a write, rename or flush failed");
      return;
    }
    for (int i = 0; i < bench::kLargeFiles; ++i) {
      fs::rename(files.folder / bench::large_target_name(i), files.folder / bench::large_source_name(i));
    }
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Execute)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameFlushesFloor)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecuteLarge)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeOpensslDgst)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeOneThread)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeHashAndFlushesFloor)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindle

int main(int argc, char** argv) {
  const int status = brindle::bench::run_ratios_main(
      argc, argv,
      {{"BM_Execute", "BM_Floor", "execute_ratio"},
       {"BM_Execute", "BM_SameFlushesFloor", "execute_same_flushes_ratio"},
       {"BM_ExecuteLarge", "BM_LargeOpensslDgst", "execute_large_ratio"},
       {"BM_ExecuteLarge", "BM_LargeOneThread", "execute_large_one_thread_ratio"},
       {"BM_ExecuteLarge", "BM_LargeHashAndFlushesFloor", "execute_large_same_flushes_ratio"}});
  brindle::large_files().remove();
  return status;
}
