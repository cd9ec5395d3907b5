#include "engine/analysis.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/bounded_pool.h"
#include "common/utf8.h"
#include "engine/journal_folder.h"
#include "engine/reading_budget.h"
#include "engine/run_stop.h"
#include "engine/store/journal_file.h"
#include "engine/store/journal_text.h"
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

// What the undo journals say of one Begin item. Every accepted UndoBegin
// matches a Begin in all its fields and no two Begins share their names, so
// the first UndoBegin of an item is the only one a later UndoRenamed,
// UndoItemDone or judgement can find: one mark per Begin holds all of it, and
// what is kept does not grow with the undo journals read.
struct UndoMark {
  bool begun = false;
  bool confirmed = false;
};

// The Begins by their names, keyed by views into the BeginEntries, which are
// neither changed nor moved while the undo journals are read.
using NamePair = std::pair<std::string_view, std::string_view>;

struct NamePairHash {
  size_t operator()(const NamePair& k) const {
    const size_t h = std::hash<std::string_view>{}(k.first);
    return h ^ (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};

// The undo journals' marks, one per Begin in the same order.
struct UndoMarks {
  std::unordered_map<NamePair, size_t, NamePairHash> begin_at;
  std::vector<UndoMark> marks;

  explicit UndoMarks(const std::vector<BeginEntry>& begins) : marks(begins.size()) {
    begin_at.reserve(begins.size());
    for (size_t i = 0; i < begins.size(); ++i) begin_at.emplace(NamePair{begins[i].source, begins[i].target}, i);
  }
  // The item's mark once an UndoBegin was accepted for it, else null.
  UndoMark* begun(const std::string& source, const std::string& target) {
    const auto it = begin_at.find(NamePair{source, target});
    return it == begin_at.end() || !marks[it->second].begun ? nullptr : &marks[it->second];
  }
};

struct KnownRoot {
  std::optional<std::string> path;
  std::optional<FileIdentity> identity;
};

enum class DiskState { kAbsent, kMatches, kOther };

Status check_journal_root_consistency(KnownRoot& root, const std::string& path, const FileIdentity& identity) {
  if (root.path && !same_root_path(*root.path, path)) return err(kRootPathMismatch);
  if (root.identity && !(*root.identity == identity)) return err(kRootIdentityMismatch);
  if (!root.path) root.path = path;
  if (!root.identity) root.identity = identity;
  return ok_status();
}

// The Begin equal to `u` in all six fields, or null.
const BeginEntry* find_matching_begin(const std::vector<BeginEntry>& begins, const UndoMarks& undo,
                                      const journal::UndoBegin& u) {
  const auto it = undo.begin_at.find(NamePair{u.source, u.target});
  if (it == undo.begin_at.end()) return nullptr;
  const BeginEntry& b = begins[it->second];
  return b.fingerprint == u.fingerprint ? &b : nullptr;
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
// Error code kCancelled when `stop` ended the probe's hash.
Result<DiskState> probe_under_root(FileOps& ops, const DirHandle& root, const std::string& name,
                                   const BeginEntry& begin, const HashStop& stop) {
  ProbeResult probe = ops.probe_name(root, name, stop);
  if (std::holds_alternative<ProbeStopped>(probe)) return err(ErrorCode::kCancelled, kStopped);
  if (std::holds_alternative<ProbeAbsent>(probe)) return DiskState::kAbsent;
  if (const auto* f = std::get_if<ProbeFailed>(&probe)) return err(f->text);
  const HandleFingerprint& fp = std::get<HandleFingerprint>(probe);
  if (fp.is_reparse) return DiskState::kOther;
  return fp.fingerprint == begin.fingerprint ? DiskState::kMatches : DiskState::kOther;
}

ItemState judge(DiskState s, DiskState t, const UndoMark* u, bool renamed) {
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

// Reads the undo journals of the batch one after another, each folded into
// `undo` and let go before the next (its bytes drawn from the undo journals'
// budget meanwhile). Problems that only pass a journal over are collected;
// every other failure refuses at once.
Status read_undo_journals(const std::filesystem::path& folder, const std::string& batch_id, const KnownRoot& root,
                          const std::vector<BeginEntry>& begins, UndoMarks& undo,
                          std::vector<std::string>& problems) {
  const FolderListing listing = list_folder_sorted(folder);
  if (!listing.open_error.empty()) return err(fill_text(kUndoListOpen, listing.open_error));
  if (!listing.read_error.empty()) return err(fill_text(kUndoListRead, listing.read_error));
  for (const std::string& name : listing.names) {
    const std::optional<std::string_view> listed = listed_journal_stem(name);
    if (!listed) continue;
    const std::string stem(*listed);
    if (!is_undo_journal_of(stem, batch_id)) continue;

    const std::optional<EntryStat> st = stat_entry(folder, name);
    const JournalReadingHold held(undo_journal_budget(), st ? std::min(st->size, kMaxJournalBytes) : kMaxJournalBytes);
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
        const BeginEntry* matched = find_matching_begin(begins, undo, *b);
        if (matched == nullptr) return err(fill_text(kUndoBeginUnmatched, stem, b->source, b->target));
        undo.marks[static_cast<size_t>(matched - begins.data())].begun = true;
      } else if (const auto* x = std::get_if<journal::UndoRenamed>(&r)) {
        if (Status s = check_journal_item_name(x->source); !s) return std::move(s).take_error();
        if (Status s = check_journal_item_name(x->target); !s) return std::move(s).take_error();
        UndoMark* e = undo.begun(x->source, x->target);
        if (e == nullptr) return err(fill_text(kUndoRenamedUnmatched, stem, x->source, x->target));
        e->confirmed = true;
      } else if (const auto* d = std::get_if<journal::UndoItemDone>(&r)) {
        if (d->original_batch_id != batch_id) return err(fill_text(kUndoDoneLineage, stem, d->original_batch_id));
        UndoMark* e = undo.begun(d->source, d->target);
        if (e == nullptr) return err(fill_text(kUndoDoneUnmatched, stem, d->source, d->target));
        e->confirmed = true;
      }
    }
  }
  return ok_status();
}

// What the walk over the batch journal's records gathers.
struct BatchRecords {
  KnownRoot root;
  std::vector<BeginEntry> begins;
  std::vector<FailedEntry> failures;
  bool finished = false;
};

std::string batch_id_of(const std::filesystem::path& journal_path) {
  return to_utf8_lossy(std::string(journal_name_stem(journal_path.filename().string())));
}

// Checks every record of the batch journal, in file order, and gathers the
// Begins, the failures and the root; the first inconsistency refuses.
Result<BatchRecords> walk_batch_records(const std::vector<JournalRecord>& records, const std::string& batch_id) {
  BatchRecords out;
  for (const JournalRecord& r : records) {
    if (record_batch_id(r) != batch_id) return err(fill_text(kWrongLineage, record_batch_id(r), batch_id));
    if (const auto* b = std::get_if<journal::BatchBegin>(&r)) {
      if (Status s = check_journal_root_consistency(out.root, b->root_path, b->root_identity); !s) {
        return std::move(s).take_error();
      }
    } else if (const auto* b = std::get_if<journal::Begin>(&r)) {
      if (Status s = check_journal_root_consistency(out.root, b->root_path, b->root_identity); !s) {
        return std::move(s).take_error();
      }
      if (Status s = check_journal_item_name(b->source); !s) return std::move(s).take_error();
      if (Status s = check_journal_item_name(b->target); !s) return std::move(s).take_error();
      for (const BeginEntry& e : out.begins) {
        if (e.source == b->source && e.target == b->target) return err(fill_text(kDuplicateBegin, b->source, b->target));
      }
      out.begins.push_back(BeginEntry{b->source, b->target, b->fingerprint});
    } else if (std::holds_alternative<journal::BatchDone>(r)) {
      out.finished = true;
    } else if (const auto* f = std::get_if<journal::ItemFailed>(&r)) {
      if (Status s = check_journal_item_name(f->source); !s) return std::move(s).take_error();
      if (Status s = check_journal_item_name(f->target); !s) return std::move(s).take_error();
      out.failures.push_back(FailedEntry{f->source, f->target, f->error});
    }
  }
  return out;
}

// The failures whose pair no Begin has, in journal order.
std::vector<FailedEntry> orphan_failures(const std::vector<FailedEntry>& failures,
                                         const std::vector<BeginEntry>& begins) {
  std::vector<FailedEntry> out;
  for (const FailedEntry& f : failures) {
    bool has_begin = false;
    for (const BeginEntry& b : begins) has_begin = has_begin || (b.source == f.source && b.target == f.target);
    if (!has_begin) out.push_back(f);
  }
  return out;
}

// Every undo journal of the batch folded into one mark per Begin; the
// problems that only pass a journal over refuse together, joined.
Result<UndoMarks> read_undo_marks(const std::filesystem::path& folder, const std::string& batch_id,
                                  const BatchRecords& batch) {
  UndoMarks undo(batch.begins);
  std::vector<std::string> problems;
  if (Status s = read_undo_journals(folder, batch_id, batch.root, batch.begins, undo, problems); !s) {
    return std::move(s).take_error();
  }
  if (problems.empty()) return undo;
  std::string joined;
  for (size_t i = 0; i < problems.size(); ++i) joined += (i > 0 ? "; " : "") + problems[i];
  return err(fill_text(kUndoProblems, joined));
}

// The folder the batch recorded, held open for the probes, refused when
// another folder now has its path.
Result<DirHandle> open_known_root(FileOps& ops, const KnownRoot& root) {
  Result<DirHandle> dir = ops.open_root_dir(*root.path);
  if (!dir) return std::move(dir).take_error();
  Result<FileIdentity> dir_id = ops.handle_identity(*dir);
  if (!dir_id) return std::move(dir_id).take_error();
  if (*dir_id != *root.identity) return err(kRootChanged);
  return dir;
}

// What the journals say of one Begin item, fixed before any probe.
struct JournalSide {
  const UndoMark* undo = nullptr;  // set: an UndoBegin was accepted for the item
  bool renamed = false;
};

// The item's state, or nullopt when `stop` ended one of its two probes: an
// item stopped mid-hash is as unjudged as one never begun.
std::optional<ItemState> judge_on_disk(FileOps& ops, const DirHandle& dir, const BeginEntry& b,
                                       const JournalSide& side, const HashStop& stop) {
  Result<DiskState> s = probe_under_root(ops, dir, b.source, b, stop);
  if (s.is(ErrorCode::kCancelled)) return std::nullopt;
  if (!s) return ItemState::manual(fill_text(kSourceProbeFailed, s.error()));
  Result<DiskState> t = probe_under_root(ops, dir, b.target, b, stop);
  if (t.is(ErrorCode::kCancelled)) return std::nullopt;
  if (!t) return ItemState::manual(fill_text(kTargetProbeFailed, t.error()));
  return judge(*s, *t, side.undo, side.renamed);
}

// Probes the items on up to `width` threads. Each item's state depends only
// on its own two names and on the journals, which are read by then, so the
// order the probes finish in changes nothing. The file layer's probes hold
// no shared state (each opens, hashes and closes its own descriptor).
// Error kCancelled when the stop came before every item was judged, whether
// between items or inside a probe's hash.
Result<std::vector<AnalyzedItem>> probe_items(FileOps& ops, const DirHandle& dir, const std::vector<BeginEntry>& begins,
                                              const std::vector<JournalSide>& sides, unsigned width,
                                              const std::atomic<bool>* cancel) {
  std::vector<AnalyzedItem> items(begins.size());
  std::vector<char> judged(begins.size(), 0);
  const HashStop stop = [cancel] { return stop_requested(cancel); };
  run_indexed(
      begins.size(), width, stop,
      [&](size_t i) {
        const BeginEntry& b = begins[i];
        std::optional<ItemState> state = judge_on_disk(ops, dir, b, sides[i], stop);
        if (!state) return false;
        items[i] = AnalyzedItem{b.source, b.target, b.fingerprint, std::move(*state)};
        judged[i] = 1;
        return true;
      });
  for (char done : judged) {
    if (done == 0) return err(ErrorCode::kCancelled, kStopped);
  }
  return items;
}

// Steps after the batch journal is accepted, for a batch with Begins: the
// undo journals, the folder, the second read, then each item's state.
Result<std::vector<AnalyzedItem>> judge_begun_items(const EngineEnv& env, const std::filesystem::path& journal_path,
                                                    const std::string& batch_id, const BatchRecords& batch,
                                                    const std::atomic<bool>* cancel) {
  Result<UndoMarks> undo = read_undo_marks(journal_path.parent_path(), batch_id, batch);
  if (!undo) return std::move(undo).take_error();
  FileOps& ops = *env.files;
  Result<DirHandle> dir = open_known_root(ops, batch.root);
  if (!dir) return std::move(dir).take_error();
  // Read again: Renamed lines written since the first read count too.
  Result<ParsedJournal> again = read_journal_file(journal_path);
  if (!again) return std::move(again).take_error();
  const auto renamed_pairs = collect_renamed_pairs(again->records);

  std::vector<JournalSide> sides;
  sides.reserve(batch.begins.size());
  for (size_t i = 0; i < batch.begins.size(); ++i) {
    const BeginEntry& b = batch.begins[i];
    JournalSide side{undo->marks[i].begun ? &undo->marks[i] : nullptr, false};
    for (const auto& p : renamed_pairs) side.renamed = side.renamed || (p.first == b.source && p.second == b.target);
    sides.push_back(side);
  }
  return probe_items(ops, *dir, batch.begins, sides, env.probe_width(*dir), cancel);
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

Result<BatchAnalysis> analyze_batch_journal(const EngineEnv& env, const std::filesystem::path& journal_path,
                                            const std::atomic<bool>* cancel) {
  Result<ParsedJournal> parsed = read_journal_settled(journal_path);
  if (!parsed) return std::move(parsed).take_error();
  BatchAnalysis out;
  out.batch_id = batch_id_of(journal_path);
  if (!check_batch_id_syntax(out.batch_id)) return err(fill_text(kBadStem, out.batch_id));
  Result<BatchRecords> batch = walk_batch_records(parsed->records, out.batch_id);
  if (!batch) return std::move(batch).take_error();
  const std::vector<FailedEntry> orphans = orphan_failures(batch->failures, batch->begins);
  if (!parsed->corrupt_lines.empty()) return err(fill_text(kDamagedLines, format_line_list(parsed->corrupt_lines)));
  if (!journal_path.has_parent_path()) return err(kNoParent);
  out.root_path = batch->root.path.value_or("");
  out.finished = batch->finished;

  // Without a Begin nothing was renamed: no undo journal, folder or file is looked at.
  if (!batch->begins.empty()) {
    Result<std::vector<AnalyzedItem>> items = judge_begun_items(env, journal_path, out.batch_id, *batch, cancel);
    if (!items) return std::move(items).take_error();
    out.items = std::move(*items);
  }
  for (const FailedEntry& f : orphans) out.items.push_back(orphan_item(f));
  return out;
}

}  // namespace brindle
