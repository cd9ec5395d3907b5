// Cost of one durable journal append (line written, fdatasync, SQLite mirror
// in its own transaction) against two floors, one ratio each:
//   journal_append_ratio: one line written and fdatasync'd on a plain file,
//     fewer flushes than an append makes, so mostly the disk's second flush;
//   journal_append_same_flushes_ratio: the same flushes in the same order
//     with no other work (flush_floor.h), so the cost of everything else.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "flush_floor.h"
#include "ratio_main.h"
#include "engine/store/journal_file.h"

namespace brindle {
namespace {

constexpr int kRecords = 2000;
constexpr const char* kBatch = "3f2a6c1e-8d4b-4c7a-9e1f-0a2b3c4d5e6f";

std::filesystem::path make_temp_dir() {
  char tmpl[] = "/tmp/brindle-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

JournalRecord sample(int i) {
  return journal::Begin{kBatch,
                        "/home/user/照片/2024",
                        FileIdentity{0x12345678ull, 2},
                        "IMG_" + std::to_string(10000 + i) + ".jpg",
                        "holiday-" + std::to_string(i) + ".jpg",
                        Fingerprint{FileIdentity{0x12345678ull, 1000000ull + i}, std::string(64, 'c'),
                                    4200000 + static_cast<uint64_t>(i), 1700000000000ull + static_cast<uint64_t>(i)}};
}

void BM_JournalAppend(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = make_temp_dir();
    auto w = create_batch_journal(dir, kBatch);
    if (!w.ok()) {
      state.SkipWithError(w.error().c_str());
      return;
    }
    state.ResumeTiming();
    for (int i = 0; i < kRecords; ++i) {
      if (Status s = append_journal_record(*w, sample(i)); !s.ok()) {
        state.SkipWithError(s.error().c_str());
        return;
      }
    }
    state.PauseTiming();
    close_batch_journal(*w);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}

void BM_FsyncFloor(benchmark::State& state) {
  const std::string line = serialize_journal_record(sample(0)) + "\n";
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = make_temp_dir();
    UniqueFd fd(::open((dir / "floor.jsonl").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
    state.ResumeTiming();
    for (int i = 0; i < kRecords; ++i) {
      if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
          ::fdatasync(fd.get()) != 0) {
        state.SkipWithError("write or fdatasync failed");
        return;
      }
    }
    state.PauseTiming();
    fd.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}

void BM_SameFlushesFloor(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < kRecords; ++i) lines.push_back(serialize_journal_record(sample(i)) + "\n");
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = make_temp_dir();
    auto floor = std::make_unique<bench::FlushFloor>(dir);
    if (!floor->ok()) {
      state.SkipWithError("cannot create the floor's files");
      return;
    }
    state.ResumeTiming();
    for (const std::string& line : lines) {
      if (!floor->append(line)) {
        state.SkipWithError("write or fdatasync failed");
        return;
      }
    }
    state.PauseTiming();
    floor.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_JournalAppend)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsyncFloor)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameFlushesFloor)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindle

int main(int argc, char** argv) {
  return brindle::bench::run_ratios_main(
      argc, argv,
      {{"BM_JournalAppend", "BM_FsyncFloor", "journal_append_ratio"},
       {"BM_JournalAppend", "BM_SameFlushesFloor", "journal_append_same_flushes_ratio"}});
}
