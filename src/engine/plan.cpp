#include "engine/plan.h"

#include <algorithm>

#include "common/text.h"
#include "common/uuid.h"
#include "engine/plan_texts.h"
#include "platform/file_ops.h"
#include "common/fill_text.h"

namespace brindle {

namespace pt = plan_texts;

namespace {

// The body is everything before the last '.', unless that dot leads the name
// (".gitignore") or there is none; the extension keeps its own text only.
std::string target_for(const RenameRule& rule, const std::string& source, uint64_t position) {
  const size_t dot = source.rfind('.');
  if (dot == std::string::npos || dot == 0) return apply_rule(rule, source, position);
  std::string target = apply_rule(rule, std::string_view(source).substr(0, dot), position);
  target += source.substr(dot);
  return target;
}

Status check_selection(const std::vector<ScanEntry>& scan_files, const std::vector<uint32_t>& selected_ids,
                       std::vector<ScanEntry>& selection) {
  if (selected_ids.size() > scan_files.size()) return err(pt::kTooManySelected);
  std::unordered_map<uint32_t, const ScanEntry*> by_id;
  by_id.reserve(scan_files.size());
  for (const ScanEntry& e : scan_files) by_id.emplace(e.id, &e);
  std::unordered_set<uint32_t> seen;
  seen.reserve(selected_ids.size());
  selection.reserve(selected_ids.size());
  for (uint32_t id : selected_ids) {
    if (!seen.insert(id).second) return err(fill_text(pt::kDuplicateId, std::to_string(id)));
    auto it = by_id.find(id);
    if (it == by_id.end()) return err(fill_text(pt::kUnknownId, std::to_string(id)));
    selection.push_back(*it->second);
  }
  return ok_status();
}

}  // namespace

void remove_plans_of_token(PlanTable& table, const std::string& token) {
  std::lock_guard<std::mutex> lock(table.mu);
  std::erase_if(table.by_id, [&](const auto& kv) { return kv.second.root_token == token; });
}

void sort_selection_by_id(std::vector<ScanEntry>& selection) {
  std::sort(selection.begin(), selection.end(), [](const ScanEntry& a, const ScanEntry& b) { return a.id < b.id; });
}

std::unordered_set<std::string> lowercase_name_set(const std::vector<ScanEntry>& selection) {
  std::unordered_set<std::string> out;
  out.reserve(selection.size());
  for (const ScanEntry& e : selection) out.insert(to_lower_full(e.name));
  return out;
}

Result<Plan> build_plan(const EngineEnv& env, const std::string& root_path, const std::vector<ScanEntry>& scan_files,
                        const std::vector<uint32_t>& selected_ids, const RenameRule& rule) {
  FileOps& ops = *env.files;
  // Held until the plan is built: every name below is looked at through it.
  Result<DirHandle> dir = ops.open_root_dir(root_path);
  if (!dir) return err(format_root_lock_error(dir.error()));
  Result<FileIdentity> root_id = ops.handle_identity(*dir);
  if (!root_id) return err(pt::kInfoFailed);

  if (Status valid = validate_rule(rule, selected_ids.size()); !valid) return std::move(valid).take_error();

  std::vector<ScanEntry> selection;
  if (Status sel = check_selection(scan_files, selected_ids, selection); !sel) return std::move(sel).take_error();
  sort_selection_by_id(selection);

  const std::unordered_set<std::string> selected_lower = lowercase_name_set(selection);
  std::unordered_map<std::string, std::string> batch_targets;  // lower-cased target -> first target text
  batch_targets.reserve(selection.size());

  Plan plan;
  plan.root_identity = *root_id;
  plan.items.reserve(selection.size());
  for (size_t position = 0; position < selection.size(); ++position) {
    const ScanEntry& entry = selection[position];
    PlanItem item;
    item.file_id = entry.id;
    item.source_name = entry.name;
    item.target_name = target_for(rule, entry.name, position);
    const std::string& target = item.target_name;

    const std::string lower_target = to_lower_full(target);
    if (target == entry.name) {
      item.status = PlanStatus::unchanged();
    } else if (Status src_ok = check_target_name(entry.name); !src_ok) {
      // Linux allows names Windows does not; such a file could be renamed
      // but never renamed back by an undo.
      item.status = PlanStatus::conflict(fill_text(pt::kSourceNameInvalid, src_ok.error()));
    } else if (Status tgt_ok = check_target_name(target); !tgt_ok) {
      item.status = PlanStatus::conflict(fill_text(pt::kTargetNameInvalid, tgt_ok.error()));
    } else if (lower_target == to_lower_full(entry.name)) {
      item.status = PlanStatus::conflict(pt::kCaseOnly);
    } else if (auto it = batch_targets.find(lower_target); it != batch_targets.end()) {
      item.status = PlanStatus::conflict(fill_text(pt::kDuplicateTarget, it->second));
    } else if (selected_lower.count(lower_target) != 0) {
      item.status = PlanStatus::conflict(fill_text(pt::kTargetIsSelected, target));
    } else if (ops.name_exists(*dir, target)) {
      item.status = PlanStatus::conflict(fill_text(pt::kTargetExistsOnDisk, target));
    } else {
      item.status = PlanStatus::ready();
    }
    if (item.status.kind != PlanStatus::Kind::kUnchanged) batch_targets.try_emplace(lower_target, target);

    // Proves the source can be locked for renaming and records what it is.
    Result<HandleFingerprint> fp = [&]() -> Result<HandleFingerprint> {
      Result<FileHandle> locked = ops.lock_open(*dir, entry.name);
      if (!locked) return std::move(locked).take_error();
      return ops.handle_fingerprint(*locked);
    }();
    if (fp) {
      if (fp->is_reparse) {
        item.fingerprint.identity = fp->fingerprint.identity;
        item.status = PlanStatus::conflict(pt::kSourceIsLink);
      } else {
        item.fingerprint = std::move(fp->fingerprint);
      }
    } else if (fp.is(ErrorCode::kFileOccupied)) {
      item.status = PlanStatus::conflict(pt::kSourceOccupied);
    } else {
      return err(fill_text(pt::kSourceUnreadable, entry.name, fp.error()));
    }
    plan.items.push_back(std::move(item));
  }

  PlanSummary& s = plan.summary;
  s.plan_id = new_uuid_v4();
  s.total = plan.items.size();
  for (const PlanItem& item : plan.items) {
    switch (item.status.kind) {
      case PlanStatus::Kind::kReady: ++s.ready; break;
      case PlanStatus::Kind::kUnchanged: ++s.unchanged; break;
      case PlanStatus::Kind::kConflict: ++s.conflict; break;
    }
  }
  s.blocked = s.conflict > 0;
  return plan;
}

Json plan_status_to_json(const PlanStatus& s) {
  switch (s.kind) {
    case PlanStatus::Kind::kUnchanged: return "unchanged";
    case PlanStatus::Kind::kReady: return "ready";
    case PlanStatus::Kind::kConflict: break;
  }
  Json j = Json::object();
  j["conflict"] = s.reason;
  return j;
}

Json plan_to_json(const Plan& plan) {
  const PlanSummary& s = plan.summary;
  Json summary = Json::object();
  summary["plan_id"] = s.plan_id;
  summary["root_token"] = s.root_token;
  summary["total"] = s.total;
  summary["ready"] = s.ready;
  summary["unchanged"] = s.unchanged;
  summary["conflict"] = s.conflict;
  summary["blocked"] = s.blocked;
  Json items = Json::array();
  for (const PlanItem& item : plan.items) {
    Json j = Json::object();
    j["file_id"] = item.file_id;
    j["source_name"] = item.source_name;
    j["target_name"] = item.target_name;
    j["status"] = plan_status_to_json(item.status);
    j["identity"] = file_identity_json(item.fingerprint.identity);
    j["size"] = item.fingerprint.size;
    j["modified_ms"] = item.fingerprint.modified_ms;
    j["sha256"] = item.fingerprint.sha256;
    items.push_back(std::move(j));
  }
  Json j = Json::object();
  j["summary"] = std::move(summary);
  j["root_identity"] = file_identity_json(plan.root_identity);
  j["items"] = std::move(items);
  return j;
}

}  // namespace brindle
