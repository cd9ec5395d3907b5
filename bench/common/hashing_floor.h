#pragma once
// A batch of large files for the benchmarks whose time is hashing, and the
// two floors they are measured against: one `openssl dgst -sha256` process
// over the same files, and one thread hashing them in the program's own way
// (64 KiB reads into SHA-256).
//
// 200 files of 10 MB (2 GB, written once) rather than the 2,000 of a real
// shoot (20 GB): each file costs the same (one hash of 10 MB, the same
// journal lines and renames), so the ratios mean the same, and the files
// stay in the page cache, so every side of a ratio is hashing on the
// processor rather than waiting for a shared disk.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common/bounded_pool.h"
#include "common/unique_fd.h"
#include "engine/plan.h"
#include "platform/file_ops.h"

extern char** environ;

namespace brindle::bench {

inline constexpr int kLargeFiles = 200;
inline constexpr off_t kLargeFileBytes = 10 * 1000 * 1000;

inline std::string large_source_name(int i) { return "DSC_" + std::to_string(10000 + i) + ".jpg"; }
inline std::string large_target_name(int i) { return "海边 " + std::to_string(i) + ".jpg"; }

// kLargeFiles files of kLargeFileBytes in `folder` (created), under their
// source names, each with content of its own.
inline bool write_large_files(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::string block(65536, '\0');
  for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<char>((k * 2654435761u) >> 13);
  for (int i = 0; i < kLargeFiles; ++i) {
    UniqueFd fd(::open((folder / large_source_name(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return false;
    const std::string head = std::to_string(10000000 + i);
    std::copy(head.begin(), head.end(), block.begin());
    for (off_t done = 0; done < kLargeFileBytes;) {
      const size_t n = static_cast<size_t>(std::min<off_t>(kLargeFileBytes - done, static_cast<off_t>(block.size())));
      if (::write(fd.get(), block.data(), n) != static_cast<ssize_t>(n)) return false;
      done += static_cast<off_t>(n);
    }
  }
  return true;
}

// The plan a preview would have made (every file ready, with its
// fingerprint), fingerprinted on every core to keep the set-up short.
inline bool large_ready_plan(const std::filesystem::path& folder, Plan& plan) {
  plan.summary.plan_id = "00000000-0000-4000-8000-000000000000";
  FileOps& ops = native_file_ops();
  Result<DirHandle> dir = ops.open_root_dir(folder.string());
  if (!dir) return false;
  plan.root_identity = *ops.handle_identity(*dir);
  plan.items.assign(kLargeFiles, PlanItem{});
  std::vector<char> ok(kLargeFiles, 0);
  run_indexed(kLargeFiles, default_pool_width(), [] { return false; }, [&](size_t i) {
    ProbeResult p = ops.probe_name(*dir, large_source_name(static_cast<int>(i)));
    const auto* fp = std::get_if<HandleFingerprint>(&p);
    if (fp == nullptr) return true;
    PlanItem& item = plan.items[i];
    item.file_id = static_cast<uint32_t>(i);
    item.source_name = large_source_name(static_cast<int>(i));
    item.target_name = large_target_name(static_cast<int>(i));
    item.status = PlanStatus::ready();
    item.fingerprint = fp->fingerprint;
    ok[i] = 1;
    return true;
  });
  plan.summary.total = plan.summary.ready = plan.items.size();
  for (char c : ok) {
    if (c == 0) return false;
  }
  return true;
}

// One `openssl dgst -sha256` process over `files`, its output discarded.
inline bool openssl_dgst(const std::vector<std::string>& files) {
  std::vector<std::string> args = {"openssl", "dgst", "-sha256"};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// SHA-256 of each file on this thread alone, read in 64 KiB blocks.
inline bool hash_one_thread(const std::vector<std::string>& files) {
  std::vector<unsigned char> buf(65536);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  for (const std::string& f : files) {
    UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0) return false;
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
  }
  return true;
}

// The paths of the batch's files under the given names.
inline std::vector<std::string> large_paths(const std::filesystem::path& folder, std::string (*name)(int)) {
  std::vector<std::string> out;
  for (int i = 0; i < kLargeFiles; ++i) out.push_back((folder / name(i)).string());
  return out;
}

}  // namespace brindle::bench
