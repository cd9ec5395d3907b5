// Cost of one durable journal append (line written, fdatasync, SQLite mirror
// in its own transaction) against two floors, one ratio each:
//   journal_append_ratio: one line written and fdatasync'd on a plain file,
//     fewer flushes than an append makes, so mostly the disk's second flush;
//   journal_append_same_flushes_ratio: the same flushes in the same order
//     with no other work (flush_floor.h), so the cost of everything else.
// And the cost of reading journals back (the first history listing of a run
// reads every one): read_journal_file over 50 journals of 2,000 items each,
// warm in the page cache, against reading the same files' bytes and nothing
// else; journal_read_ratio, and the rate of each in MB/s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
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

// Times journal appends and journal reads against plain file operations, then prints the ratios.
// The three append benchmarks make a new temporary directory in each iteration and keep set-up and
// clean-up outside the clock. The two read benchmarks share one set of files, built on first use
// and removed at process exit. A benchmark that hits an error marks itself skipped and returns,
// and main turns the times its reporter collected into ratios and MB/s, exiting with 1 if a ratio
// cannot be formed.
constexpr int kRecords = 2000;
constexpr int kJournals = 50;
constexpr int kItems = 2000;
constexpr const char* kBatch = "3f2a6c1e-8d4b-4c7a-9e1f-0a2b3c4d5e6f";

std::filesystem::path make_temp_dir() {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal. The return converts it to a path that owns its own copy.
  char tmpl[] = "/tmp/brindle-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

JournalRecord sample(int i) {
  // Only the target name changes length with i: the source runs from IMG_10000.jpg to
  // IMG_11999.jpg, while the target grows from holiday-0.jpg to holiday-1999.jpg.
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
      // SkipWithError only marks the run as failed; the return is what leaves the loop.
      state.SkipWithError(w.error().c_str());
      return;
    }
    state.ResumeTiming();
    for (int i = 0; i < kRecords; ++i) {
      // Building the sample record is inside the timed region here, whereas BM_SameFlushesFloor
      // prepares its lines beforehand, so that cost counts towards the append side of the ratio.
      if (Status s = append_journal_record(*w, sample(i)); !s.ok()) {
        state.SkipWithError(s.error().c_str());
        return;
      }
    }
    state.PauseTiming();
    close_batch_journal(*w);
    std::filesystem::remove_all(dir);
    // The benchmark loop stops the clock itself when it ends, so the clock must be running again
    // by then.
    state.ResumeTiming();
  }
}

void BM_FsyncFloor(benchmark::State& state) {
  // Serialized once, before the clock starts, and reused for every write, so the loop below holds
  // nothing but write and fdatasync.
  const std::string line = serialize_journal_record(sample(0)) + "\n";
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = make_temp_dir();
    UniqueFd fd(::open((dir / "floor.jsonl").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
    state.ResumeTiming();
    for (int i = 0; i < kRecords; ++i) {
      // A short write counts as failure, and the flush is attempted only after the whole line was
      // written.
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
    // Held by pointer so that reset() can destroy it while the clock is paused and before its
    // directory is removed.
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

// A finished batch of kItems renames as the writer leaves it: BatchBegin,
// then Begin, Renamed and ItemDone per item, then BatchDone.
std::string batch_journal_text(int journal) {
  char id[40];
  // The 24-character prefix and 12 zero-padded digits give 36 characters plus the terminator,
  // which fits in 40. Journal 7 ends in 000000000007, so ids differ but keep one length.
  std::snprintf(id, sizeof id, "3f2a6c1e-8d4b-4c7a-9e1f-%012d", journal);
  const std::string root = "/home/user/照片/2024-shoot-" + std::to_string(journal);
  const FileIdentity root_id{0x0000000100000803ull, 131073};
  std::string text;
  // Reserves 1,800,000 bytes up front, so the text does not reallocate until it outgrows that.
  text.reserve(static_cast<size_t>(kItems) * 900);
  text += serialize_journal_record(journal::BatchBegin{id, root, root_id}) + "\n";
  for (int i = 0; i < kItems; ++i) {
    const std::string source = "IMG_" + std::to_string(20000 + i) + ".JPG";
    const std::string target = "2024-06-01 婚礼 " + std::to_string(i + 1) + ".jpg";
    char sha[65];
    // A repeatable hex string without real hashing: for item 0 of journal 0 the indexes 0, 13, 26
    // and 39 are masked to 0, 13, 10 and 7, giving "0da7" at the start.
    for (int k = 0; k < 64; ++k) sha[k] = "0123456789abcdef"[(i * 7 + k * 13 + journal) & 15];
    sha[64] = 0;
    const Fingerprint fp{FileIdentity{0x0000000100000803ull, 5000000ull + i}, sha,
                         10485760ull + static_cast<uint64_t>(i) * 4099, 1717200000000ull + static_cast<uint64_t>(i) * 1000};
    // With three records per item plus the opening and closing ones, a journal holds 3 * 2000 + 2
    // = 6002 lines.
    text += serialize_journal_record(journal::Begin{id, root, root_id, source, target, fp}) + "\n";
    text += serialize_journal_record(journal::Renamed{id, source, target}) + "\n";
    text += serialize_journal_record(journal::ItemDone{id, source, target}) + "\n";
  }
  text += serialize_journal_record(journal::BatchDone{id, false}) + "\n";
  return text;
}

// The journal set, written once per process and left warm in the page cache.
struct JournalSet {
  std::filesystem::path dir = make_temp_dir();
  std::vector<std::filesystem::path> files;
  uint64_t bytes = 0;
  JournalSet() {
    for (int j = 0; j < kJournals; ++j) {
      const std::string text = batch_journal_text(j);
      files.push_back(dir / ("journal-" + std::to_string(j) + ".jsonl"));
      UniqueFd fd(::open(files.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      // Aborting on a partial write keeps the byte total below equal to what is on disk; both read
      // benchmarks derive their throughput from it.
      if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
      bytes += text.size();
    }
  }
  ~JournalSet() { std::filesystem::remove_all(dir); }
};

JournalSet& journal_set() {
  static JournalSet set;
  return set;
}

void BM_ReadJournals(benchmark::State& state) {
  // Fetched before the loop, so that building the files on the first call is not timed.
  JournalSet& set = journal_set();
  size_t records = 0;
  for (auto _ : state) {
    for (const auto& f : set.files) {
      Result<ParsedJournal> parsed = read_journal_file(f);
      // Corrupt lines also fail the run, since a journal parsed only in part would not be a fair
      // measurement.
      if (!parsed.ok() || !parsed->corrupt_lines.empty()) {
        state.SkipWithError("a journal did not read cleanly");
        return;
      }
      records += parsed->records.size();
    }
  }
  benchmark::DoNotOptimize(records);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.bytes));
}

// Reading the same bytes into memory and nothing else.
void BM_ReadBytesFloor(benchmark::State& state) {
  JournalSet& set = journal_set();
  for (auto _ : state) {
    for (const auto& f : set.files) {
      UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st {};
      if (!fd || ::fstat(fd.get(), &st) != 0) {
        state.SkipWithError("cannot open a journal");
        return;
      }
      // Allocating and zero-filling the buffer is part of the timed floor.
      std::string text(static_cast<size_t>(st.st_size), '\0');
      if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("short read");
        return;
      }
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.bytes));
}

// One iteration already covers kRecords appends, and each repetition runs the whole function
// again. Real time is used because waiting for the disk consumes hardly any CPU time.
BENCHMARK(BM_JournalAppend)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsyncFloor)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameFlushesFloor)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadJournals)->Iterations(1)->Repetitions(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBytesFloor)->Iterations(1)->Repetitions(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindle

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  brindle::bench::BestTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  int status = 0;
  const auto ratio = [&](const char* measured, const char* floor, const char* label) {
    const double m = reporter.best(measured), f = reporter.best(floor);
    // A time that is not positive means there is no usable result, so the label is still printed,
    // as nan, and the exit status becomes 1.
    if (m <= 0 || f <= 0) {
      std::printf("%s=nan\n", label);
      status = 1;
    } else {
      std::printf("%s=%.2f\n", label, m / f);
    }
  };
  // Best times are in the benchmarks' unit, milliseconds.
  const auto rate = [&](const char* name, const char* label) {
    const double ms = reporter.best(name);
    // Bytes become megabytes and milliseconds become seconds: 60,000,000 bytes in 200 ms is 60 /
    // 0.2 = 300. Without a positive time nothing is printed, the status stays as it was, and the
    // journal set is not touched.
    if (ms > 0) std::printf("%s=%.0f\n", label, brindle::journal_set().bytes / 1e6 / (ms / 1e3));
  };
  ratio("BM_JournalAppend", "BM_FsyncFloor", "journal_append_ratio");
  ratio("BM_JournalAppend", "BM_SameFlushesFloor", "journal_append_same_flushes_ratio");
  rate("BM_ReadJournals", "journal_read_mb_per_s");
  rate("BM_ReadBytesFloor", "journal_read_floor_mb_per_s");
  ratio("BM_ReadJournals", "BM_ReadBytesFloor", "journal_read_ratio");
  return status;
}
