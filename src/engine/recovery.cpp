#include "engine/recovery.h"

#include "engine/store/journal_file.h"

namespace brindle {

Result<RecoveryReport> build_recovery_report(const EngineEnv& env, const std::filesystem::path& batch_journal) {
  Result<BatchAnalysis> a = analyze_batch_journal(env, batch_journal);
  if (!a) return std::move(a).take_error();
  RecoveryReport out;
  out.batch_id = a->batch_id;
  out.root_path = a->root_path;
  out.corrupt_lines = a->corrupt_lines;
  out.finished = a->finished;
  for (AnalyzedItem& item : a->items) {
    out.items.push_back(RecoveryItem{std::move(item.state), std::move(item.source), std::move(item.target)});
  }
  return out;
}

Result<RecoveryReport> run_recovery_analysis(const EngineEnv& env, const std::string& batch_id) {
  Result<std::filesystem::path> folder = journal_dir();
  if (!folder) return std::move(folder).take_error();
  return build_recovery_report(env, *folder / journal_file_name(batch_id));
}

Json recovery_report_to_json(RecoveryReport r) {
  // The names move into the answer: a report can hold a journal's worth.
  Json items = Json::array();
  for (RecoveryItem& item : r.items) {
    Json o = Json::object();
    // Room for every member first: a growing object copies the members it
    // holds (its keys are const), names and items included.
    o.get_ref<Json::object_t&>().reserve(4);
    o["state"] = std::string(item_state_name(item.state.kind));
    o["source"] = std::move(item.source);
    o["target"] = std::move(item.target);
    if (item.state.kind == ItemStateKind::kManual) o["reason"] = std::move(item.state.reason);
    items.push_back(std::move(o));
  }
  r.items = {};
  Json o = Json::object();
  o.get_ref<Json::object_t&>().reserve(5);
  o["batch_id"] = std::move(r.batch_id);
  o["root_path"] = std::move(r.root_path);
  o["items"] = std::move(items);
  o["corrupt_lines"] = r.corrupt_lines;
  o["finished"] = r.finished;
  return o;
}

}  // namespace brindle
