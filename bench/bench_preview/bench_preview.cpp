// Scan plus preview of an affix rule over 2,000 files of 4 KiB, against two
// floors: opening, reading and hashing the same files once, and making the
// very system calls of the scan and the preview in a bare loop. The last two
// lines are preview_overhead_ratio=<preview/system-call floor>, what the
// program's own code adds, and preview_ratio=<preview/open-read-hash floor>.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

// The scan's and the preview's system calls, nothing else. Per folder: the
// listing (open, getdents), and for the preview the folder's open, fstat,
// identity, file-system type, casefold flag and rename right. Per file, 8:
// the listing's fstatat, the target probe (fstatat), then openat, the read
// lease, fstat, the inode generation, one pread of the 4 KiB, close.
void BM_PreviewSyscallFloor(benchmark::State& state) {
  const std::string dir_path = g_dir.string();
  std::vector<unsigned char> buf(65536);
  for (auto _ : state) {
    std::vector<std::string> names;
    {
      DIR* d = opendir(dir_path.c_str());
      if (d == nullptr) std::abort();
      for (struct dirent* e; (e = readdir(d)) != nullptr;) {
        struct stat st {};
        if (e->d_name[0] == '.' || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        names.emplace_back(e->d_name);
      }
      closedir(d);
    }
    const int dfd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat dst {};
    struct statfs sfs {};
    long gen = 0;
    int flags = 0;
    fstat(dfd, &dst);
    ioctl(dfd, FS_IOC_GETVERSION, &gen);
    fstatfs(dfd, &sfs);
    ioctl(dfd, FS_IOC_GETFLAGS, &flags);
    faccessat(dfd, ".", W_OK | X_OK, AT_EACCESS);
    for (const std::string& name : names) {
      const std::string target = "2024_" + name;  // absent, as the preview's targets are
      struct stat tst {};
      benchmark::DoNotOptimize(fstatat(dfd, target.c_str(), &tst, AT_SYMLINK_NOFOLLOW));
      const int fd = openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      fcntl(fd, F_SETLEASE, F_RDLCK);
      struct stat st {};
      fstat(fd, &st);
      ioctl(fd, FS_IOC_GETVERSION, &gen);
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
      if (n > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      EVP_DigestFinal_ex(ctx, md, &len);
      EVP_MD_CTX_free(ctx);
      ::close(fd);
      benchmark::DoNotOptimize(md);
    }
    ::close(dfd);
  }
}

BENCHMARK(BM_ScanAndPreview)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenReadHashFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PreviewSyscallFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
  const double syscall_floor = reporter.seconds["BM_PreviewSyscallFloor"];
  if (preview <= 0 || floor <= 0 || syscall_floor <= 0) return 1;
  std::printf("preview_overhead_ratio=%.2f\n", preview / syscall_floor);
  std::printf("preview_ratio=%.2f\n", preview / floor);
  return 0;
}
