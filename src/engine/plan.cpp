/*
 * Turns a selection from a scan into a preview plan, and a plan into JSON. build_plan opens the
 * folder, checks the rule and the selection, sorts the files by id, then gives each one a target,
 * a status from the first check that matches, and a fingerprint whose outcome can replace that
 * status. Names are compared by one key form, chosen once from the folder's case folding, so that
 * the selected names and the earlier targets are matched alike.
 */
#include "engine/plan.h"

#include <algorithm>

#include "common/text.h"
#include "common/uuid.h"
#include "engine/plan_texts.h"
#include "platform/file_ops.h"
#include "platform/file_texts.h"
#include "common/fill_text.h"

namespace brindle {

namespace pt = plan_texts;

namespace {

// The body is everything before the last '.', unless that dot leads the name
// (".gitignore") or there is none; the extension keeps its own text only.
// nullopt when the rule would build a body far beyond any legal name.
std::optional<std::string> target_for(const RenameRule& rule, const std::string& source, uint64_t position) {
  // The last dot decides: "a.tar.gz" has the body "a.tar" and gets ".gz" back unchanged, while
  // ".gitignore" goes through the rule whole.
  const size_t dot = source.rfind('.');
  if (dot == std::string::npos || dot == 0) return apply_rule_bounded(rule, source, position);
  std::optional<std::string> target = apply_rule_bounded(rule, std::string_view(source).substr(0, dot), position);
  if (target) *target += source.substr(dot);
  return target;
}

// How names are compared for collisions: as the folder's file system
// compares them. Exact bytes where case matters, so IMG.jpg and IMG.JPG are
// two names; the full lower-case form where it does not.
std::string name_key(const std::string& name, bool folds_case) {
  return folds_case ? to_lower_full(name) : name;
}

// Copies the chosen entries in the order of the ids and stops at the first repeated or unknown
// one: with ids 3, 7, 3 the third fails as a duplicate. On failure `selection` may be partly
// filled, and build_plan drops it.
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
  // Ids are unique once check_selection has passed, so this order has no ties.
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
  // Positions follow the ids, not the order of selection: ids 9, 2, 5 reach the rule as positions
  // 2, 0, 1.
  sort_selection_by_id(selection);

  const bool folds_case = ops.folds_case(*dir);
  // Keys of the current names of the selected files. A target equal to one of them is a conflict
  // even when that file is itself to be renamed away.
  std::unordered_set<std::string> selected_keys;
  if (folds_case) {
    selected_keys = lowercase_name_set(selection);
  } else {
    for (const ScanEntry& e : selection) selected_keys.insert(e.name);
  }
  std::unordered_map<std::string, std::string> batch_targets;  // target's key -> first target text
  batch_targets.reserve(selection.size());

  Plan plan;
  plan.root_identity = *root_id;
  plan.items.reserve(selection.size());
  for (size_t position = 0; position < selection.size(); ++position) {
    const ScanEntry& entry = selection[position];
    PlanItem item;
    item.file_id = entry.id;
    item.source_name = entry.name;
    std::optional<std::string> built = target_for(rule, entry.name, position);
    // An overlong target is not kept: the item shows an empty target.
    if (built) item.target_name = std::move(*built);
    const std::string& target = item.target_name;

    const std::string target_key = name_key(target, folds_case);
    // The order of these checks matters. An unchanged name passes before the name checks, and the
    // case-only test comes before the lookup in selected_keys, which holds the entry's own key: on
    // a folding folder "IMG.jpg" to "img.jpg" would otherwise be reported as clashing with a
    // selected file.
    if (built && target == entry.name) {
      item.status = PlanStatus::unchanged();
    } else if (Status src_ok = check_target_name(entry.name); !src_ok) {
      // Linux allows names Windows does not; such a file could be renamed
      // but never renamed back by an undo.
      item.status = PlanStatus::conflict(fill_text(pt::kSourceNameInvalid, src_ok.error()));
    } else if (!built) {
      item.status = PlanStatus::conflict(fill_text(pt::kTargetNameInvalid, file_texts::kNameTooLong));
    } else if (Status tgt_ok = check_target_name(target); !tgt_ok) {
      item.status = PlanStatus::conflict(fill_text(pt::kTargetNameInvalid, tgt_ok.error()));
    } else if (folds_case && target_key == to_lower_full(entry.name)) {
      item.status = PlanStatus::conflict(pt::kCaseOnly);
    } else if (auto it = batch_targets.find(target_key); it != batch_targets.end()) {
      // The text shown is the earlier target as written, which on a folding folder may differ from
      // this one in case.
      item.status = PlanStatus::conflict(fill_text(pt::kDuplicateTarget, it->second));
    } else if (selected_keys.count(target_key) != 0) {
      item.status = PlanStatus::conflict(fill_text(pt::kTargetIsSelected, target));
    } else if (ops.name_exists(*dir, target)) {
      item.status = PlanStatus::conflict(fill_text(pt::kTargetExistsOnDisk, target));
    } else {
      item.status = PlanStatus::ready();
    }
    // Targets of conflicting items count too, and the first text under a key stays. An unchanged
    // name is left out because selected_keys already covers it.
    if (built && item.status.kind != PlanStatus::Kind::kUnchanged) batch_targets.try_emplace(target_key, target);

    // Proves the source can be locked for renaming and records what it is.
    Result<HandleFingerprint> fp = [&]() -> Result<HandleFingerprint> {
      // Runs for unchanged and conflicting items as well as ready ones. The handle is local to the
      // lambda, so it is gone before the next file is opened.
      Result<FileHandle> locked = ops.lock_open(*dir, entry.name);
      if (!locked) return std::move(locked).take_error();
      return ops.handle_fingerprint(*locked);
    }();
    if (fp) {
      // A link keeps its identity alone, and its conflict replaces whatever status the name checks
      // gave, even unchanged; an occupied source below overrides the status in the same way.
      if (fp->is_reparse) {
        item.fingerprint.identity = fp->fingerprint.identity;
        item.status = PlanStatus::conflict(pt::kSourceIsLink);
      } else {
        item.fingerprint = std::move(fp->fingerprint);
      }
    } else if (fp.is(ErrorCode::kFileOccupied)) {
      item.status = PlanStatus::conflict(pt::kSourceOccupied);
    } else {
      // Any other failure ends the whole plan, even when one file of many caused it.
      return err(fill_text(pt::kSourceUnreadable, entry.name, fp.error()));
    }
    plan.items.push_back(std::move(item));
  }

  // Counted after the loop, since the source check may have replaced a status. root_token stays
  // empty here; plan_to_json writes whatever the summary holds by then.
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
  // One conflict is enough: 99 ready items and 1 conflict give a blocked plan.
  s.blocked = s.conflict > 0;
  return plan;
}

// Two kinds become a plain string and a conflict becomes an object holding its reason, so a reader
// of the JSON has to accept both shapes.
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
