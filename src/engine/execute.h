#pragma once
// Executes a preview plan as one journaled rename batch.
//
// Guarantees:
//  - All or nothing before the journal: every ready file is probed again and
//    every target looked up, several files at once (env.probe_width(), one
//    on a spinning disk); the first mismatch in plan order refuses the batch
//    while no journal exists and no name has changed.
//  - Then per file: locked by handle, fingerprinted, Begin journaled, renamed
//    without replacing anything, the folder synced, Renamed and ItemDone
//    journaled. A journal line is on disk before the next step starts, so
//    after a crash at any point the journal plus the disk tell every file's
//    state. A file that fails is journaled ItemFailed and the run goes on; a
//    journal write that fails stops the run at once.
//  - Cancel is looked at between files, and in the check also between the
//    blocks of each file's hash and after it: a cancel during the check
//    refuses within one block whatever the file's size.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "engine/engine_env.h"
#include "engine/plan.h"

namespace brindle {

inline constexpr const char* kExecuteTaskFailed = "执行任务失败: ";
inline constexpr const char* kRenameProgressEvent = "rename://progress";

struct ExecuteItemResult {
  std::string source_name;
  std::string target_name;
  bool ok = false;
  std::string error;
};

struct ExecuteOutcome {
  std::vector<ExecuteItemResult> items;  // processed files only, plan order
  bool cancelled = false;
};

struct RenameProgressMessage {
  uint64_t done = 0;   // k for the k-th processed file
  uint64_t total = 0;  // number of ready items
  std::string current_target;
};

// Must not block for long: the run never waits for the page.
using ProgressSender = std::function<void(const RenameProgressMessage&)>;

struct ExecuteContext {
  std::filesystem::path journal_dir;
  std::string root_path;  // as check_authorized_root returned it
  Plan plan;
  std::string batch_id;
  ProgressSender progress;
  std::shared_ptr<std::atomic<bool>> cancel;
  EngineEnv env;
};

// The blocking run. It is the only writer of batch journals.
Result<ExecuteOutcome> execute_plan(const ExecuteContext& ctx);

// [batch_id, [{source_name, target_name, ok, error}...], cancelled].
Json execute_result_to_json(const std::string& batch_id, const ExecuteOutcome& outcome);

// {batch_id, done, total, current_target}.
Json rename_progress_to_json(const std::string& batch_id, const RenameProgressMessage& m);

}  // namespace brindle
