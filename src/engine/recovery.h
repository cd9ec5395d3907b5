#pragma once
// The recovery report: every item of one batch with its state, from the
// read-only batch analysis. Changes no file, journal or history row.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "engine/analysis.h"

namespace brindle {

inline constexpr const char* kRecoveryTaskFailed = "恢复分析任务失败: ";

struct RecoveryItem {
  ItemState state;
  std::string source;
  std::string target;
};

struct RecoveryReport {
  std::string batch_id;
  std::string root_path;
  std::vector<RecoveryItem> items;
  std::vector<uint64_t> corrupt_lines;
  bool finished = false;
};

Result<RecoveryReport> build_recovery_report(const EngineEnv& env, const std::filesystem::path& batch_journal);

// `batch_id` must already have passed is_usable_batch_id.
Result<RecoveryReport> run_recovery_analysis(const EngineEnv& env, const std::string& batch_id);

// {batch_id, root_path, items [{state, source, target[, reason]}], corrupt_lines, finished}.
Json recovery_report_to_json(RecoveryReport report);

}  // namespace brindle
