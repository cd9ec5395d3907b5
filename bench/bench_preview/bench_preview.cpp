// Scan plus preview of an affix rule over 2,000 files of 4 KiB, against the
// floor of opening, reading and hashing the same files once. The last line is
// preview_ratio=<preview/floor>.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/plan.h"
#include "engine/scan.h"

namespace {

namespace fs = std::filesystem;
using namespace brindle;

constexpr int kFiles = 2000;
constexpr size_t kFileSize = 4096;

fs::path g_dir;

void make_folder() {
  std::string tmpl = (fs::temp_directory_path() / "bench-preview-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_dir = fs::canonical(tmpl);
  std::string content(kFileSize, '\0');
  for (int i = 0; i < kFiles; ++i) {
    for (size_t j = 0; j < kFileSize; ++j) content[j] = static_cast<char>((i * 31 + j * 7) & 0xff);
    std::ofstream(g_dir / ("photo_" + std::to_string(100000 + i) + ".jpg"), std::ios::binary) << content;
  }
}

void BM_ScanAndPreview(benchmark::State& state) {
  const RenameRule rule(RenameRule::Affix{"2024_", "_final"});
  for (auto _ : state) {
    Result<ScanOutcome> scanned = run_scan_task(EngineEnv{}, g_dir.string());
    if (!scanned) state.SkipWithError(scanned.error().c_str());
    std::vector<uint32_t> ids;
    for (const ScanEntry& e : scanned->entries) ids.push_back(e.id);
    Result<Plan> plan = build_plan(EngineEnv{}, g_dir.string(), scanned->entries, ids, rule);
    if (!plan || plan->summary.ready != kFiles) state.SkipWithError("preview failed");
    benchmark::DoNotOptimize(plan);
  }
}

void BM_OpenReadHashFloor(benchmark::State& state) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(g_dir)) names.push_back(e.path().string());
  std::vector<unsigned char> buf(65536);
  for (auto _ : state) {
    for (const std::string& name : names) {
      const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      ssize_t n;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      EVP_DigestFinal_ex(ctx, md, &len);
      EVP_MD_CTX_free(ctx);
      ::close(fd);
      benchmark::DoNotOptimize(md);
    }
  }
}

BENCHMARK(BM_ScanAndPreview)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenReadHashFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the mean real time per iteration of each benchmark.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        seconds[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  make_folder();
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  const double preview = reporter.seconds["BM_ScanAndPreview"];
  const double floor = reporter.seconds["BM_OpenReadHashFloor"];
  if (preview <= 0 || floor <= 0) return 1;
  std::printf("preview_ratio=%.2f\n", preview / floor);
  return 0;
}
