#pragma once
// Preview plans: for every selected file its new name, a status, and the
// fingerprint of the source as previewed. A plan changes nothing on disk;
// execute later re-verifies every ready item against its fingerprint.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "engine/engine_env.h"
#include "engine/rules.h"
#include "engine/scan.h"
#include "engine/store/journal_record.h"

namespace brindle {

inline constexpr const char* kPreviewTaskFailed = "预览任务失败: ";

struct PlanStatus {
  enum class Kind { kUnchanged, kReady, kConflict };
  Kind kind = Kind::kReady;
  std::string reason;  // only for kConflict

  static PlanStatus unchanged() { return {Kind::kUnchanged, {}}; }
  static PlanStatus ready() { return {Kind::kReady, {}}; }
  static PlanStatus conflict(std::string why) { return {Kind::kConflict, std::move(why)}; }
  bool is_conflict() const { return kind == Kind::kConflict; }
  friend bool operator==(const PlanStatus&, const PlanStatus&) = default;
};

struct PlanItem {
  uint32_t file_id = 0;
  std::string source_name;
  std::string target_name;
  PlanStatus status;
  // The source as previewed. All zero for an occupied source; only the
  // identity for a link source.
  Fingerprint fingerprint;
};

struct PlanSummary {
  std::string plan_id;
  std::string root_token;  // empty in the stored copy; the token sits beside it
  uint64_t total = 0;
  uint64_t ready = 0;
  uint64_t unchanged = 0;
  uint64_t conflict = 0;
  bool blocked = false;  // conflict > 0
};

struct Plan {
  PlanSummary summary;
  FileIdentity root_identity;
  std::vector<PlanItem> items;  // ascending by file_id
};

struct StoredPlan {
  std::string root_token;
  Plan plan;
};

// The plan table of AppState, by plan id, under its own lock.
struct PlanTable {
  std::mutex mu;
  std::unordered_map<std::string, StoredPlan> by_id;
};

// Removes every plan made for the token. Takes the table's lock.
void remove_plans_of_token(PlanTable& table, const std::string& token);

// Builds the plan of a selection of the scan's files (ids in the page's
// order) under a rule. Touches no shared state; opens the folder and, one at a
// time, each selected source with the rename lock, only to fingerprint it.
// Conflicts are part of the plan; errors are for problems that leave no plan.
// Names collide as the folder's file system matches them (FileOps::folds_case):
// byte for byte on a case-sensitive folder, where a case-only rename is an
// ordinary one, by full lower-case form on a case-insensitive one. A rule
// that would build a body beyond RULE_BODY_MAX_BYTES gives the item an empty
// target and the too-long conflict.
Result<Plan> build_plan(const EngineEnv& env, const std::string& root_path, const std::vector<ScanEntry>& scan_files,
                        const std::vector<uint32_t>& selected_ids, const RenameRule& rule);

void sort_selection_by_id(std::vector<ScanEntry>& selection);

// Full Unicode lower-case forms of the selected names.
std::unordered_set<std::string> lowercase_name_set(const std::vector<ScanEntry>& selection);

Json plan_status_to_json(const PlanStatus& s);
Json plan_to_json(const Plan& plan);

}  // namespace brindle
