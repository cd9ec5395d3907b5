#include "engine/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "common/os_error.h"
#include "engine/journal_folder.h"
#include "engine/store/history_db.h"
#include "engine/store/journal_file.h"
#include "common/fill_text.h"
#include "engine/history_texts.h"
#include "engine/batch_outcome.h"

namespace brindle {
namespace {

using namespace history_texts;

}  // namespace

std::optional<std::string> first_root_path(const std::vector<JournalRecord>& records) {
  for (const JournalRecord& r : records) {
    if (const auto* x = std::get_if<journal::BatchBegin>(&r)) return x->root_path;
    if (const auto* x = std::get_if<journal::Begin>(&r)) return x->root_path;
    if (const auto* x = std::get_if<journal::UndoBatchBegin>(&r)) return x->root_path;
  }
  return std::nullopt;
}

void sort_history_rows(std::vector<HistoryRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const HistoryRow& a, const HistoryRow& b) { return a.started_ms > b.started_ms; });
}

Result<HistoryListing> load_history_list() {
  Result<std::filesystem::path> folder = journal_dir();
  if (!folder) return std::move(folder).take_error();
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return err(fill_text(kCreateDirFailed, os_error_text(ec.value())));

  const FolderListing listing = list_folder_sorted(*folder);
  if (!listing.open_error.empty()) return err(fill_text(kListFailed, listing.open_error));
  if (!listing.read_error.empty()) return err(fill_text(kEntryFailed, listing.read_error));

  HistoryListing out;
  for (const std::string& name : listing.names) {
    const std::optional<std::string_view> listed = listed_journal_stem(name);
    if (!listed) continue;
    const std::string stem(*listed);
    if (!check_batch_id_syntax(stem)) {
      out.warnings.push_back(fill_text(kBadName, stem));
      continue;
    }
    if (const size_t at = stem.find("-undo-"); at != std::string::npos) {
      const std::string orig = stem.substr(0, at);
      const bool has_row = std::any_of(out.rows.begin(), out.rows.end(),
                                       [&](const HistoryRow& r) { return r.batch_id == orig; });
      struct stat st {};
      if (!has_row && ::stat((*folder / journal_file_name(orig)).c_str(), &st) != 0) {
        out.warnings.push_back(fill_text(kOrphanUndo, stem, orig));
      }
      continue;
    }
    Result<ParsedJournal> parsed = read_journal_settled(*folder / name);
    if (!parsed) {
      out.warnings.push_back(fill_text(kReadFailed, stem, parsed.error()));
      continue;
    }
    if (!parsed->corrupt_lines.empty()) {
      out.warnings.push_back(fill_text(kCorrupt, stem, format_line_list(parsed->corrupt_lines)));
      continue;
    }
    if (!gives_history_row(parsed->records)) continue;
    const auto begins = static_cast<uint64_t>(
        std::count_if(parsed->records.begin(), parsed->records.end(),
                      [](const JournalRecord& r) { return std::holds_alternative<journal::Begin>(r); }));
    const BatchOutcome outcome =
        tally_batch_outcome(stem, parsed->records, read_undo_journals_of(*folder, listing.names, stem));
    out.rows.push_back(HistoryRow{stem, first_root_path(parsed->records).value_or(""), creation_ms(*folder, name),
                                  begins, "", outcome.finished, outcome.cancelled, outcome.renamed, outcome.undone});
  }
  sort_history_rows(out.rows);

  Result<std::vector<std::string>> imported = import_journal_dir(*folder);
  if (!imported) {
    out.warnings.push_back(fill_text(kImportFailed, imported.error()));
  } else {
    for (std::string& t : *imported) out.warnings.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<AnalyzedItem>> load_undo_analysis(const EngineEnv& env, const std::filesystem::path& batch_journal) {
  Result<BatchAnalysis> a = analyze_batch_journal(env, batch_journal);
  if (!a) return std::move(a).take_error();
  return std::move(a->items);
}

Result<BatchDetail> load_batch_detail(const EngineEnv& env, const std::string& batch_id) {
  Result<std::filesystem::path> folder = journal_dir();
  if (!folder) return std::move(folder).take_error();
  (void)migrate_journals_to_history(*folder);
  const std::filesystem::path path = *folder / journal_file_name(batch_id);
  Result<ParsedJournal> parsed = read_journal_settled(path);
  if (!parsed) return std::move(parsed).take_error();

  BatchDetail out;
  out.batch_id = batch_id;
  for (const JournalRecord& r : parsed->records) {
    if (const auto* x = std::get_if<journal::BatchBegin>(&r)) {
      out.root_path = x->root_path;
      break;
    }
    if (const auto* x = std::get_if<journal::Begin>(&r)) {
      out.root_path = x->root_path;
      break;
    }
  }
  out.corrupt_lines = parsed->corrupt_lines;

  Result<std::vector<AnalyzedItem>> items = load_undo_analysis(env, path);
  if (!items) return std::move(items).take_error();
  for (const AnalyzedItem& item : *items) {
    if (item.state.kind == ItemStateKind::kRenamed) {
      out.undoable.push_back(UndoableItem{item.source, item.target, item.fingerprint});
    } else if (item.state.kind == ItemStateKind::kUndone) {
      out.undone.emplace_back(item.source, item.target);
    }
  }
  return out;
}

Json history_listing_to_json(const HistoryListing& listing) {
  Json rows = Json::array();
  for (const HistoryRow& r : listing.rows) {
    Json o = Json::object();
    o["batch_id"] = r.batch_id;
    o["root_path"] = r.root_path;
    o["started_ms"] = r.started_ms;
    o["item_count"] = r.item_count;
    o["label"] = r.label;
    o["finished"] = r.finished;
    o["cancelled"] = r.cancelled;
    o["renamed"] = r.renamed;
    o["undone"] = r.undone;
    rows.push_back(std::move(o));
  }
  Json warnings = Json::array();
  for (const std::string& w : listing.warnings) warnings.push_back(w);
  Json out = Json::array();
  out.push_back(std::move(rows));
  out.push_back(std::move(warnings));
  return out;
}

Json batch_detail_to_json(const BatchDetail& d) {
  Json o = Json::object();
  o["batch_id"] = d.batch_id;
  o["root_path"] = d.root_path;
  o["corrupt_lines"] = d.corrupt_lines;
  Json undoable = Json::array();
  for (const UndoableItem& u : d.undoable) {
    Json x = Json::object();
    x["source"] = u.source;
    x["target"] = u.target;
    x["identity"] = file_identity_json(u.fingerprint.identity);
    x["sha256"] = u.fingerprint.sha256;
    x["size"] = u.fingerprint.size;
    x["modified_ms"] = u.fingerprint.modified_ms;
    undoable.push_back(std::move(x));
  }
  o["undoable"] = std::move(undoable);
  Json undone = Json::array();
  for (const auto& [s, t] : d.undone) undone.push_back(Json::array({s, t}));
  o["undone"] = std::move(undone);
  return o;
}

}  // namespace brindle
