#include "engine/analysis.h"

#include <optional>
#include <utility>

#include "common/utf8.h"
#include "engine/journal_folder.h"
#include "engine/store/journal_file.h"
#include "platform/file_ops.h"
#include "common/fill_text.h"
#include "engine/analysis_texts.h"

namespace brindle {
namespace {

using namespace analysis_texts;

struct BeginEntry {
  std::string source;
  std::string target;
  Fingerprint fingerprint;
};

struct FailedEntry {
  std::string source;
  std::string target;
  std::string error;
};

struct UndoEntry {
  std::string source;
  std::string target;
  bool confirmed = false;
};

struct KnownRoot {
  std::optional<std::string> path;
  std::optional<FileIdentity> identity;
};

enum class DiskState { kAbsent, kMatches, kOther };

const std::string& record_batch_id(const JournalRecord& r) {
  return std::visit([](const auto& v) -> const std::string& { return v.batch_id; }, r);
}

Status check_journal_root_consistency(KnownRoot& root, const std::string& path, const FileIdentity& identity) {
  if (root.path && !same_root_path(*root.path, path)) return err(kRootPathMismatch);
  if (root.identity && !(*root.identity == identity)) return err(kRootIdentityMismatch);
  if (!root.path) root.path = path;
  if (!root.identity) root.identity = identity;
  return ok_status();
}

bool find_matching_begin(const std::vector<BeginEntry>& begins, const journal::UndoBegin& u) {
  for (const BeginEntry& b : begins) {
    if (b.source == u.source && b.target == u.target && b.fingerprint == u.fingerprint) return true;
  }
  return false;
}

UndoEntry* find_undo_begin(std::vector<UndoEntry>& entries, const std::string& source, const std::string& target) {
  for (UndoEntry& e : entries) {
    if (e.source == source && e.target == target) return &e;
  }
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> collect_renamed_pairs(const std::vector<JournalRecord>& records) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const JournalRecord& r : records) {
    if (const auto* x = std::get_if<journal::Renamed>(&r)) out.emplace_back(x->source, x->target);
    if (const auto* x = std::get_if<journal::ItemDone>(&r)) out.emplace_back(x->source, x->target);
  }
  return out;
}

// Probes one name relative to the held root folder (never by re-joining the
// recorded path) and compares what it finds with the item's Begin values.
Result<DiskState> probe_under_root(FileOps& ops, const DirHandle& root, const std::string& name,
                                   const BeginEntry& begin) {
  ProbeResult probe = ops.probe_name(root, name);
  if (std::holds_alternative<ProbeAbsent>(probe)) return DiskState::kAbsent;
  if (const auto* f = std::get_if<ProbeFailed>(&probe)) return err(f->text);
  const HandleFingerprint& fp = std::get<HandleFingerprint>(probe);
  if (fp.is_reparse) return DiskState::kOther;
  return fp.fingerprint == begin.fingerprint ? DiskState::kMatches : DiskState::kOther;
}

ItemState judge(DiskState s, DiskState t, const UndoEntry* u, bool renamed) {
  using D = DiskState;
  if (s == D::kOther) return ItemState::manual(kManualSourceForeign);
  if (s == D::kMatches) {
    if (t == D::kMatches) return ItemState::manual(kManualBothMatch);
    if (t == D::kOther) return ItemState::manual(kManualTargetForeign);
    if (u != nullptr) return {ItemStateKind::kUndone, {}};
    if (renamed) return ItemState::manual(kManualRestoredOutside);
    return {ItemStateKind::kNotStarted, {}};
  }
  if (t == D::kAbsent) return ItemState::manual(kManualBothMissing);
  if (t == D::kOther) return ItemState::manual(kManualTargetForeign);
  if (u != nullptr && u->confirmed) return ItemState::manual(kManualUndoConfirmedButTarget);
  return {ItemStateKind::kRenamed, {}};
}

// Reads every undo journal of the batch into `undo`. Problems that only pass
// a journal over are collected; every other failure refuses at once.
Status read_undo_journals(const std::filesystem::path& folder, const std::string& batch_id, const KnownRoot& root,
                          const std::vector<BeginEntry>& begins, std::vector<UndoEntry>& undo,
                          std::vector<std::string>& problems) {
  const FolderListing listing = list_folder_sorted(folder);
  if (!listing.open_error.empty()) return err(fill_text(kUndoListOpen, listing.open_error));
  if (!listing.read_error.empty()) return err(fill_text(kUndoListRead, listing.read_error));
  for (const std::string& name : listing.names) {
    const std::optional<std::string_view> listed = listed_journal_stem(name);
    if (!listed) continue;
    const std::string stem(*listed);
    if (!is_undo_journal_of(stem, batch_id)) continue;

    Result<ParsedJournal> parsed = read_journal_settled(folder / name);
    if (!parsed) return err(fill_text(kUndoReadFailed, stem, parsed.error()));
    if (!parsed->corrupt_lines.empty()) {
      problems.push_back(fill_text(kUndoDamaged, stem, format_line_list(parsed->corrupt_lines)));
      continue;
    }
    // An undo run that stopped before its first record was on disk touched
    // no file; its empty journal says nothing and blocks nothing.
    if (parsed->records.empty()) continue;
    bool has_begin = false;
    for (const JournalRecord& r : parsed->records) {
      if (record_batch_id(r) != stem) return err(fill_text(kUndoWrongBatch, stem, record_batch_id(r)));
      if (const auto* b = std::get_if<journal::UndoBatchBegin>(&r)) {
        has_begin = true;
        if (b->original_batch_id != batch_id) return err(fill_text(kUndoWrongLineage, stem, batch_id));
        if (!same_root_path(*root.path, b->root_path)) return err(fill_text(kUndoRootPath, stem));
        if (!(b->root_identity == *root.identity)) return err(fill_text(kUndoRootIdentity, stem));
      }
    }
    if (!has_begin) {
      problems.push_back(fill_text(kUndoNoBegin, stem));
      continue;
    }
    for (const JournalRecord& r : parsed->records) {
      if (const auto* b = std::get_if<journal::UndoBegin>(&r)) {
        if (Status s = check_journal_item_name(b->source); !s) return std::move(s).take_error();
        if (Status s = check_journal_item_name(b->target); !s) return std::move(s).take_error();
        if (!find_matching_begin(begins, *b)) return err(fill_text(kUndoBeginUnmatched, stem, b->source, b->target));
        undo.push_back(UndoEntry{b->source, b->target, false});
      } else if (const auto* x = std::get_if<journal::UndoRenamed>(&r)) {
        if (Status s = check_journal_item_name(x->source); !s) return std::move(s).take_error();
        if (Status s = check_journal_item_name(x->target); !s) return std::move(s).take_error();
        UndoEntry* e = find_undo_begin(undo, x->source, x->target);
        if (e == nullptr) return err(fill_text(kUndoRenamedUnmatched, stem, x->source, x->target));
        e->confirmed = true;
      } else if (const auto* d = std::get_if<journal::UndoItemDone>(&r)) {
        if (d->original_batch_id != batch_id) return err(fill_text(kUndoDoneLineage, stem, d->original_batch_id));
        UndoEntry* e = find_undo_begin(undo, d->source, d->target);
        if (e == nullptr) return err(fill_text(kUndoDoneUnmatched, stem, d->source, d->target));
        e->confirmed = true;
      }
    }
  }
  return ok_status();
}

AnalyzedItem orphan_item(const FailedEntry& f) {
  AnalyzedItem item;
  item.source = f.source;
  item.target = f.target;
  item.state = ItemState::manual(fill_text(kOrphanFailure, f.error));
  return item;
}

}  // namespace

std::string_view item_state_name(ItemStateKind kind) {
  switch (kind) {
    case ItemStateKind::kRenamed: return "renamed";
    case ItemStateKind::kNotStarted: return "not_started";
    case ItemStateKind::kUndone: return "undone";
    case ItemStateKind::kManual: return "manual";
  }
  return "manual";
}

std::string quote_journal_name(std::string_view name) {
  std::string out = "\"";
  const std::string text = is_valid_utf8(name) ? std::string(name) : to_utf8_lossy(name);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t cp = decode_utf8_at(text, pos);
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      static const char* kHex = "0123456789abcdef";
      std::string hex;
      for (char32_t v = cp; v != 0; v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
      out += "\\u{" + hex + "}";
      continue;
    }
    out.append(text, start, pos - start);
  }
  out += '"';
  return out;
}

Status check_journal_item_name(std::string_view name) {
  bool bad = name.empty() || name == "." || name == ".." || !is_valid_utf8(name);
  for (size_t pos = 0; !bad && pos < name.size();) {
    const char32_t cp = decode_utf8_at(name, pos);
    bad = cp == U'/' || cp == U'\\' || cp == U':' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
  }
  if (bad) return err(fill_text(kBadName, quote_journal_name(name)));
  return ok_status();
}

bool same_root_path(std::string_view a, std::string_view b) {
  auto components = [](std::string_view p) {
    std::vector<std::string_view> out;
    const bool absolute = !p.empty() && p.front() == '/';
    if (absolute) out.emplace_back("/");
    size_t i = 0;
    bool first = true;
    while (i <= p.size()) {
      const size_t j = std::min(p.find('/', i), p.size());
      const std::string_view c = p.substr(i, j - i);
      // A leading "." of a relative path is a component; any other "." is not.
      if (!c.empty() && (c != "." || (first && !absolute))) out.push_back(c);
      if (!c.empty()) first = false;
      i = j + 1;
    }
    return out;
  };
  return components(a) == components(b);
}

std::string format_line_list(const std::vector<uint64_t>& lines) {
  std::string out = "[";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(lines[i]);
  }
  out += ']';
  return out;
}

Result<BatchAnalysis> analyze_batch_journal(const EngineEnv& env, const std::filesystem::path& journal_path) {
  Result<ParsedJournal> parsed = read_journal_settled(journal_path);
  if (!parsed) return std::move(parsed).take_error();

  BatchAnalysis out;
  const std::string file_name = journal_path.filename().string();
  out.batch_id = to_utf8_lossy(std::string(journal_name_stem(file_name)));
  if (!check_batch_id_syntax(out.batch_id)) return err(fill_text(kBadStem, out.batch_id));

  KnownRoot root;
  std::vector<BeginEntry> begins;
  std::vector<FailedEntry> failures;
  for (const JournalRecord& r : parsed->records) {
    if (record_batch_id(r) != out.batch_id) return err(fill_text(kWrongLineage, record_batch_id(r), out.batch_id));
    if (const auto* b = std::get_if<journal::BatchBegin>(&r)) {
      if (Status s = check_journal_root_consistency(root, b->root_path, b->root_identity); !s) return std::move(s).take_error();
    } else if (const auto* b = std::get_if<journal::Begin>(&r)) {
      if (Status s = check_journal_root_consistency(root, b->root_path, b->root_identity); !s) return std::move(s).take_error();
      if (Status s = check_journal_item_name(b->source); !s) return std::move(s).take_error();
      if (Status s = check_journal_item_name(b->target); !s) return std::move(s).take_error();
      for (const BeginEntry& e : begins) {
        if (e.source == b->source && e.target == b->target) return err(fill_text(kDuplicateBegin, b->source, b->target));
      }
      begins.push_back(BeginEntry{b->source, b->target, b->fingerprint});
    } else if (std::holds_alternative<journal::BatchDone>(r)) {
      out.finished = true;
    } else if (const auto* f = std::get_if<journal::ItemFailed>(&r)) {
      if (Status s = check_journal_item_name(f->source); !s) return std::move(s).take_error();
      if (Status s = check_journal_item_name(f->target); !s) return std::move(s).take_error();
      failures.push_back(FailedEntry{f->source, f->target, f->error});
    }
  }

  std::vector<FailedEntry> orphans;
  for (const FailedEntry& f : failures) {
    bool has_begin = false;
    for (const BeginEntry& b : begins) has_begin = has_begin || (b.source == f.source && b.target == f.target);
    if (!has_begin) orphans.push_back(f);
  }

  if (!parsed->corrupt_lines.empty()) return err(fill_text(kDamagedLines, format_line_list(parsed->corrupt_lines)));
  if (!journal_path.has_parent_path()) return err(kNoParent);
  const std::filesystem::path folder = journal_path.parent_path();
  out.root_path = root.path.value_or("");

  if (begins.empty()) {
    for (const FailedEntry& f : orphans) out.items.push_back(orphan_item(f));
    return out;
  }

  std::vector<UndoEntry> undo;
  std::vector<std::string> problems;
  if (Status s = read_undo_journals(folder, out.batch_id, root, begins, undo, problems); !s) return std::move(s).take_error();
  if (!problems.empty()) {
    std::string joined;
    for (size_t i = 0; i < problems.size(); ++i) joined += (i > 0 ? "; " : "") + problems[i];
    return err(fill_text(kUndoProblems, joined));
  }

  FileOps& ops = *env.files;
  Result<DirHandle> dir = ops.open_root_dir(*root.path);
  if (!dir) return std::move(dir).take_error();
  Result<FileIdentity> dir_id = ops.handle_identity(*dir);
  if (!dir_id) return std::move(dir_id).take_error();
  if (*dir_id != *root.identity) return err(kRootChanged);

  // Read again: Renamed lines written since the first read count too.
  Result<ParsedJournal> again = read_journal_file(journal_path);
  if (!again) return std::move(again).take_error();
  const auto renamed_pairs = collect_renamed_pairs(again->records);

  for (const BeginEntry& b : begins) {
    AnalyzedItem item{b.source, b.target, b.fingerprint, {}};
    Result<DiskState> s = probe_under_root(ops, *dir, b.source, b);
    if (!s) {
      item.state = ItemState::manual(fill_text(kSourceProbeFailed, s.error()));
    } else if (Result<DiskState> t = probe_under_root(ops, *dir, b.target, b); !t) {
      item.state = ItemState::manual(fill_text(kTargetProbeFailed, t.error()));
    } else {
      const UndoEntry* u = find_undo_begin(undo, b.source, b.target);
      bool renamed = false;
      for (const auto& p : renamed_pairs) renamed = renamed || (p.first == b.source && p.second == b.target);
      item.state = judge(*s, *t, u, renamed);
    }
    out.items.push_back(std::move(item));
  }
  for (const FailedEntry& f : orphans) out.items.push_back(orphan_item(f));
  return out;
}

}  // namespace brindle
