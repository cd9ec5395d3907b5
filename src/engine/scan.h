#pragma once
// Folder authorisation and the scan of an authorised folder.
//
// A folder is authorised under a random token together with its identity;
// every later use of the token re-opens the path and proves it is still the
// very same folder (check_authorized_root). The scan lists only the folder's
// regular files and opens none of them.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "engine/engine_env.h"
#include "engine/store/journal_record.h"

namespace brindle {

inline constexpr size_t kScanMaxFiles = 2000;

inline constexpr const char* kScanTaskFailed = "扫描任务失败: ";

struct AuthorizedRoot {
  std::string path;  // canonical absolute path
  FileIdentity identity;
};

struct ScanEntry {
  uint32_t id = 0;
  std::string name;
};

struct ScanRecord {
  std::string root_path;
  std::vector<ScanEntry> files;  // scan order, at most kScanMaxFiles
  uint64_t generation = 0;
};

struct ScanFile {
  uint32_t id = 0;
  std::string name;
  uint64_t size = 0;
  uint64_t modified_ms = 0;
};

struct ScanResult {
  std::string root_token;
  std::string root_path;
  std::vector<ScanFile> files;
  bool truncated = false;       // more than kScanMaxFiles listable files
  uint64_t total_on_disk = 0;   // regular files seen, listable or not
};

// The authorised roots of AppState: at most one entry, under its own lock.
struct AuthorizedRoots {
  std::mutex mu;
  std::unordered_map<std::string, AuthorizedRoot> by_token;
};

// The stored scans of AppState, by root token, under their own lock.
struct ScanTable {
  std::mutex mu;
  std::unordered_map<std::string, ScanRecord> by_token;
};

// Checks a folder the user picked: not itself a link, a folder, local, and
// readable by handle. Gives the canonical path and the folder's identity.
Result<AuthorizedRoot> check_chosen_folder(const EngineEnv& env, const std::string& chosen);

// The authorised path of the token, after proving that the path still names
// the folder that was authorised. Takes the roots lock only to copy the
// entry; the file system is touched without it.
Result<std::string> check_authorized_root(const EngineEnv& env, AuthorizedRoots& roots, const std::string& token);

// Lists the folder: regular files only, stably sorted by the full Unicode
// lower-case of the name compared as UTF-8 bytes, at most kScanMaxFiles kept
// with ids 0, 1, 2, ... Error: the system's error text.
Result<ScanResult> scan_directory(const EngineEnv& env, const std::string& path);

struct ScanOutcome {
  ScanResult result;
  std::vector<ScanEntry> entries;  // id and name of result.files, same order
};

// The blocking part of both scanning commands. Error: "扫描失败: {}".
Result<ScanOutcome> run_scan_task(const EngineEnv& env, const std::string& path);

Json scan_result_to_json(const ScanResult& r);

}  // namespace brindle
