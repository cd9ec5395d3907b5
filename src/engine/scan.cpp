#include "engine/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/os_error.h"
#include "common/path_text.h"
#include "common/text.h"
#include "engine/scan_texts.h"
#include "platform/file_ops.h"
#include "common/fill_text.h"

namespace brindle {

namespace st = scan_texts;

Result<AuthorizedRoot> check_chosen_folder(const EngineEnv& env, const std::string& chosen) {
  struct stat lst {};
  if (chosen.find('\0') != std::string::npos) return err(fill_text(st::kFolderInaccessible, os_error_text(EINVAL)));
  // A trailing '/' would make lstat follow a link at the last component, so
  // the chosen entry itself is looked at without it.
  const std::string itself = without_trailing_slashes(chosen);
  if (lstat(itself.c_str(), &lst) != 0) return err(fill_text(st::kFolderInaccessible, os_error_text(errno)));
  if (S_ISLNK(lst.st_mode)) return err(st::kChosenIsLink);

  std::unique_ptr<char, decltype(&free)> canonical(realpath(chosen.c_str(), nullptr), &free);
  if (!canonical) return err(fill_text(st::kFolderInaccessible, os_error_text(errno)));
  const std::string path(canonical.get());

  struct stat fst {};
  if (stat(path.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode)) return err(st::kNotAFolder);

  FileOps& ops = *env.files;
  Result<DirHandle> dir = ops.open_root_dir(path);
  if (!dir) return std::move(dir).take_error();
  // Refuses network file systems and paths that do not name the folder.
  if (Result<std::string> final_path = ops.final_dir_path(*dir); !final_path) {
    return std::move(final_path).take_error();
  }
  Result<FileIdentity> id = ops.handle_identity(*dir);
  if (!id) return std::move(id).take_error();
  return AuthorizedRoot{path, *id};
}

Result<std::string> check_authorized_root(const EngineEnv& env, AuthorizedRoots& roots, const std::string& token) {
  AuthorizedRoot root;
  {
    std::lock_guard<std::mutex> lock(roots.mu);
    auto it = roots.by_token.find(token);
    if (it == roots.by_token.end()) return err(st::kUnknownToken);
    root = it->second;
  }
  FileOps& ops = *env.files;
  Result<DirHandle> dir = ops.open_root_dir(root.path);
  if (!dir) return std::move(dir).take_error();
  Result<FileIdentity> id = ops.handle_identity(*dir);
  if (!id) return err(st::kInfoFailed);
  if (*id != root.identity) return err(st::kRootChanged);
  return root.path;
}

Result<ScanResult> scan_directory(const EngineEnv& env, const std::string& path) {
  Result<DirListing> listing = env.files->list_regular_files(path);
  if (!listing) return std::move(listing).take_error();
  std::vector<ListedFile>& listed = listing->files;

  // Sort keys computed once; the stable sort keeps enumeration order among
  // names whose lower-case forms are equal.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) keys.emplace_back(to_lower_full(listed[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  ScanResult out;
  out.root_path = path;
  out.total_on_disk = listing->regular_files_seen;
  out.truncated = listed.size() > kScanMaxFiles;
  const size_t kept = std::min(listed.size(), kScanMaxFiles);
  out.files.reserve(kept);
  for (size_t i = 0; i < kept; ++i) {
    ListedFile& f = listed[keys[i].second];
    out.files.push_back(ScanFile{static_cast<uint32_t>(i), std::move(f.name), f.size, f.modified_ms});
  }
  return out;
}

Result<ScanOutcome> run_scan_task(const EngineEnv& env, const std::string& path) {
  Result<ScanResult> scanned = scan_directory(env, path);
  if (!scanned) return err(fill_text(st::kScanFailed, scanned.error()));
  ScanOutcome outcome;
  outcome.result = std::move(*scanned);
  outcome.entries.reserve(outcome.result.files.size());
  for (const ScanFile& f : outcome.result.files) outcome.entries.push_back(ScanEntry{f.id, f.name});
  return outcome;
}

Json scan_result_to_json(const ScanResult& r) {
  Json files = Json::array();
  for (const ScanFile& f : r.files) {
    Json item = Json::object();
    item["id"] = f.id;
    item["name"] = f.name;
    item["size"] = f.size;
    item["modified_ms"] = f.modified_ms;
    files.push_back(std::move(item));
  }
  Json j = Json::object();
  j["root_token"] = r.root_token;
  j["root_path"] = r.root_path;
  j["files"] = std::move(files);
  j["truncated"] = r.truncated;
  j["total_on_disk"] = r.total_on_disk;
  return j;
}

}  // namespace brindle
