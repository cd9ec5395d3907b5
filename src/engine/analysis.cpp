#include "engine/analysis.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/bounded_pool.h"
#include "common/utf8.h"
#include "engine/item_names.h"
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
  bool renamed = false;  // a Renamed or ItemDone record names the item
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

// The Begins by their names, keyed by views into the BeginEntries. The
// entries live in a deque, which never moves an element as it grows, so the
// views stay valid while the walk adds to it.
using BeginList = std::deque<BeginEntry>;
using BeginIndex = std::unordered_map<ItemNames, size_t, ItemNamesHash>;

// The index of the Begin named (source, target), or nullopt.
std::optional<size_t> begin_named(const BeginIndex& index, std::string_view source, std::string_view target) {
  const auto it = index.find(ItemNames{source, target});
  if (it == index.end()) return std::nullopt;
  return it->second;
}

// The undo journals' marks, one per Begin in the same order.
struct UndoMarks {
  const BeginIndex& begin_at;
  std::vector<UndoMark> marks;

  UndoMarks(const BeginIndex& index, size_t begins) : begin_at(index), marks(begins) {}
  // The item's mark once an UndoBegin was accepted for it, else null.
  UndoMark* begun(const std::string& source, const std::string& target) {
    const std::optional<size_t> at = begin_named(begin_at, source, target);
    return !at || !marks[*at].begun ? nullptr : &marks[*at];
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

// The index of the Begin equal to `u` in all six fields, or nullopt.
std::optional<size_t> find_matching_begin(const BeginList& begins, const BeginIndex& index,
                                          const journal::UndoBegin& u) {
  const std::optional<size_t> at = begin_named(index, u.source, u.target);
  if (!at || !(begins[*at].fingerprint == u.fingerprint)) return std::nullopt;
  return at;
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

// What the walk over the batch journal gathers, one record at a time as the
// journal is read, so that no record is kept: the Begins (their names moved
// out of the records), each with whether a Renamed or ItemDone names it;
// the failures no Begin had when they were met; the Renamed pairs met
// before their Begin; and the first inconsistency, in file order. After the
// first inconsistency nothing more is gathered: the journal is refused.
struct BatchWalk {
  explicit BatchWalk(std::string id) : batch_id(std::move(id)) {}

  std::string batch_id;
  std::optional<Error> refusal;
  KnownRoot root;
  BeginList begins;
  BeginIndex index;  // views into `begins`
  std::vector<FailedEntry> failures;
  std::vector<std::pair<std::string, std::string>> early_renamed;
  bool finished = false;

  void take(JournalRecord&& r) {
    if (refusal) return;
    if (Status s = check(r); !s) refusal = std::move(s).take_error();
  }

  // After the last record: Renamed pairs met before their Begin mark it, and
  // the orphan failures, those whose pair no Begin has, in journal order.
  std::vector<FailedEntry> settle() {
    for (const auto& [source, target] : early_renamed) {
      if (const std::optional<size_t> at = begin_named(index, source, target)) begins[*at].renamed = true;
    }
    early_renamed.clear();
    std::vector<FailedEntry> orphans;
    for (FailedEntry& f : failures) {
      if (!begin_named(index, f.source, f.target)) orphans.push_back(std::move(f));
    }
    failures.clear();
    return orphans;
  }

 private:
  Status check(JournalRecord& r) {
    if (record_batch_id(r) != batch_id) return err(fill_text(kWrongLineage, record_batch_id(r), batch_id));
    if (const auto* b = std::get_if<journal::BatchBegin>(&r)) {
      return check_journal_root_consistency(root, b->root_path, b->root_identity);
    }
    if (auto* b = std::get_if<journal::Begin>(&r)) {
      if (Status s = check_journal_root_consistency(root, b->root_path, b->root_identity); !s) return s;
      if (Status s = check_journal_item_name(b->source); !s) return s;
      if (Status s = check_journal_item_name(b->target); !s) return s;
      if (begin_named(index, b->source, b->target)) return err(fill_text(kDuplicateBegin, b->source, b->target));
      const BeginEntry& e = begins.emplace_back(BeginEntry{std::move(b->source), std::move(b->target), b->fingerprint});
      index.emplace(ItemNames{e.source, e.target}, begins.size() - 1);
      return ok_status();
    }
    if (std::holds_alternative<journal::BatchDone>(r)) {
      finished = true;
      return ok_status();
    }
    if (auto* f = std::get_if<journal::ItemFailed>(&r)) {
      if (Status s = check_journal_item_name(f->source); !s) return s;
      if (Status s = check_journal_item_name(f->target); !s) return s;
      // One with a Begin is never an orphan, whatever follows.
      if (!begin_named(index, f->source, f->target)) {
        failures.push_back(FailedEntry{std::move(f->source), std::move(f->target), std::move(f->error)});
      }
      return ok_status();
    }
    auto renamed = [&](std::string& source, std::string& target) {
      if (const std::optional<size_t> at = begin_named(index, source, target)) {
        begins[*at].renamed = true;
      } else {
        early_renamed.emplace_back(std::move(source), std::move(target));
      }
    };
    if (auto* x = std::get_if<journal::Renamed>(&r)) renamed(x->source, x->target);
    if (auto* x = std::get_if<journal::ItemDone>(&r)) renamed(x->source, x->target);
    return ok_status();
  }
};

// JournalVisit::stopped for a reading the cancel flag ends.
std::function<bool()> stops_on(const std::atomic<bool>* cancel) {
  return [cancel] { return stop_requested(cancel); };
}

// A reading's failure as the analysis gives it: a cancel as kStopped.
Error reading_failure(Error e) {
  if (e.code == ErrorCode::kCancelled) return Error{ErrorCode::kCancelled, kStopped};
  return e;
}

// The undo journals of the batch among the journal folder's names, in name
// order, with their stems.
Result<std::vector<std::pair<std::string, std::string>>> list_undo_journals(const std::filesystem::path& folder,
                                                                           const std::string& batch_id) {
  const FolderListing listing = list_folder_sorted(folder);
  if (!listing.open_error.empty()) return err(fill_text(kUndoListOpen, listing.open_error));
  if (!listing.read_error.empty()) return err(fill_text(kUndoListRead, listing.read_error));
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& name : listing.names) {
    const std::optional<std::string_view> stem = listed_journal_stem(name);
    if (stem && is_undo_journal_of(*stem, batch_id)) out.emplace_back(name, std::string(*stem));
  }
  return out;
}

// One undo journal's records, its bytes drawn from the undo journals' budget
// into `held` once it is open, for as long as the caller keeps them.
Result<ParsedJournal> read_undo_journal(const std::filesystem::path& path, std::optional<JournalReadingHold>& held,
                                        const std::atomic<bool>* cancel) {
  ParsedJournal out;
  Result<JournalReading> read = visit_journal_settled(
      path, JournalVisit{draw_when_opened(undo_journal_budget(), held),
                         [&](JournalRecord&& r) {
                           out.records.push_back(std::move(r));
                           return true;
                         },
                         stops_on(cancel)});
  if (!read) return reading_failure(std::move(read).take_error());
  out.corrupt_lines = std::move(read->corrupt_lines);
  return out;
}

// The first walk over an undo journal: every record its own, every
// UndoBatchBegin of this batch and its root. True when one opens it.
Result<bool> check_undo_lineage(const std::string& stem, const std::string& batch_id, const KnownRoot& root,
                                const std::vector<JournalRecord>& records) {
  bool has_begin = false;
  for (const JournalRecord& r : records) {
    if (record_batch_id(r) != stem) return err(fill_text(kUndoWrongBatch, stem, record_batch_id(r)));
    if (const auto* b = std::get_if<journal::UndoBatchBegin>(&r)) {
      has_begin = true;
      if (b->original_batch_id != batch_id) return err(fill_text(kUndoWrongLineage, stem, batch_id));
      if (!same_root_path(*root.path, b->root_path)) return err(fill_text(kUndoRootPath, stem));
      if (!(b->root_identity == *root.identity)) return err(fill_text(kUndoRootIdentity, stem));
    }
  }
  return has_begin;
}

// The second walk: each UndoBegin matched to its Begin and marked begun,
// each UndoRenamed and UndoItemDone marking the item's UndoBegin confirmed.
Status fold_undo_records(const std::string& stem, const std::string& batch_id, const BeginList& begins,
                         const std::vector<JournalRecord>& records, UndoMarks& undo) {
  for (const JournalRecord& r : records) {
    if (const auto* b = std::get_if<journal::UndoBegin>(&r)) {
      if (Status s = check_journal_item_name(b->source); !s) return s;
      if (Status s = check_journal_item_name(b->target); !s) return s;
      const std::optional<size_t> matched = find_matching_begin(begins, undo.begin_at, *b);
      if (!matched) return err(fill_text(kUndoBeginUnmatched, stem, b->source, b->target));
      undo.marks[*matched].begun = true;
    } else if (const auto* x = std::get_if<journal::UndoRenamed>(&r)) {
      if (Status s = check_journal_item_name(x->source); !s) return s;
      if (Status s = check_journal_item_name(x->target); !s) return s;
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
  return ok_status();
}

// Every undo journal of the batch, one after another, each folded into one
// mark per Begin and let go before the next is read. Problems that only
// pass a journal over (damaged lines, no UndoBatchBegin) refuse together,
// joined, once all are read; every other failure refuses at once.
Result<UndoMarks> read_undo_marks(const std::filesystem::path& folder, const BatchWalk& batch,
                                  const std::atomic<bool>* cancel) {
  Result<std::vector<std::pair<std::string, std::string>>> journals = list_undo_journals(folder, batch.batch_id);
  if (!journals) return std::move(journals).take_error();
  UndoMarks undo(batch.index, batch.begins.size());
  std::vector<std::string> problems;
  for (const auto& [name, stem] : *journals) {
    std::optional<JournalReadingHold> held;
    Result<ParsedJournal> parsed = read_undo_journal(folder / name, held, cancel);
    if (parsed.is(ErrorCode::kCancelled)) return std::move(parsed).take_error();
    if (!parsed) return err(fill_text(kUndoReadFailed, stem, parsed.error()));
    if (!parsed->corrupt_lines.empty()) {
      problems.push_back(fill_text(kUndoDamaged, stem, format_line_list(parsed->corrupt_lines)));
      continue;
    }
    // An undo run that stopped before its first record was on disk touched
    // no file; its empty journal says nothing and blocks nothing.
    if (parsed->records.empty()) continue;
    Result<bool> opened = check_undo_lineage(stem, batch.batch_id, batch.root, parsed->records);
    if (!opened) return std::move(opened).take_error();
    if (!*opened) {
      problems.push_back(fill_text(kUndoNoBegin, stem));
      continue;
    }
    if (Status s = fold_undo_records(stem, batch.batch_id, batch.begins, parsed->records, undo); !s) {
      return std::move(s).take_error();
    }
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
Result<std::vector<ItemState>> probe_items(FileOps& ops, const DirHandle& dir, const BeginList& begins,
                                           const std::vector<JournalSide>& sides, unsigned width,
                                           const std::atomic<bool>* cancel) {
  std::vector<std::optional<ItemState>> states(begins.size());
  const HashStop stop = [cancel] { return stop_requested(cancel); };
  run_indexed(begins.size(), width, stop, [&](size_t i) {
    states[i] = judge_on_disk(ops, dir, begins[i], sides[i], stop);
    return states[i].has_value();
  });
  std::vector<ItemState> out;
  out.reserve(states.size());
  for (std::optional<ItemState>& state : states) {
    if (!state) return err(ErrorCode::kCancelled, kStopped);
    out.push_back(std::move(*state));
  }
  return out;
}

// Steps after the batch journal is accepted, for a batch with Begins: the
// undo journals, the folder, then each item's state. The Begins' names move
// into the items.
Result<std::vector<AnalyzedItem>> judge_begun_items(const EngineEnv& env, const std::filesystem::path& journal_path,
                                                    BatchWalk& batch, const std::atomic<bool>* cancel) {
  Result<UndoMarks> undo = read_undo_marks(journal_path.parent_path(), batch, cancel);
  if (!undo) return std::move(undo).take_error();
  FileOps& ops = *env.files;
  Result<DirHandle> dir = open_known_root(ops, batch.root);
  if (!dir) return std::move(dir).take_error();

  std::vector<JournalSide> sides;
  sides.reserve(batch.begins.size());
  for (size_t i = 0; i < batch.begins.size(); ++i) {
    sides.push_back(JournalSide{undo->marks[i].begun ? &undo->marks[i] : nullptr, batch.begins[i].renamed});
  }
  Result<std::vector<ItemState>> states = probe_items(ops, *dir, batch.begins, sides, env.probe_width(*dir), cancel);
  if (!states) return std::move(states).take_error();
  std::vector<AnalyzedItem> items;
  items.reserve(batch.begins.size());
  for (size_t i = 0; i < batch.begins.size(); ++i) {
    BeginEntry& b = batch.begins[i];
    items.push_back(AnalyzedItem{std::move(b.source), std::move(b.target), b.fingerprint, std::move((*states)[i])});
  }
  return items;
}

std::string batch_id_of(const std::filesystem::path& journal_path) {
  return to_utf8_lossy(std::string(journal_name_stem(journal_path.filename().string())));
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
  BatchAnalysis out;
  out.batch_id = batch_id_of(journal_path);
  // The journal is read once, walked as it is read; its draw is held while
  // the Begins it gave are kept, and gives the reading's memory back after.
  std::optional<JournalReadingHold> held;
  BatchWalk walk(out.batch_id);
  const auto walk_record = [&](JournalRecord&& r) {
    walk.take(std::move(r));
    return true;
  };
  Result<JournalReading> read = visit_journal_settled(
      journal_path, JournalVisit{draw_when_opened(batch_journal_budget(), held), walk_record, stops_on(cancel)});
  if (!read) return reading_failure(std::move(read).take_error());
  if (!check_batch_id_syntax(out.batch_id)) return err(fill_text(kBadStem, out.batch_id));
  if (walk.refusal) return std::move(*walk.refusal);
  const std::vector<FailedEntry> orphans = walk.settle();
  if (!read->corrupt_lines.empty()) return err(fill_text(kDamagedLines, format_line_list(read->corrupt_lines)));
  if (!journal_path.has_parent_path()) return err(kNoParent);
  out.root_path = walk.root.path.value_or("");
  out.finished = walk.finished;

  // Without a Begin nothing was renamed: no undo journal, folder or file is looked at.
  if (!walk.begins.empty()) {
    Result<std::vector<AnalyzedItem>> items = judge_begun_items(env, journal_path, walk, cancel);
    if (!items) return std::move(items).take_error();
    out.items = std::move(*items);
  }
  for (const FailedEntry& f : orphans) out.items.push_back(orphan_item(f));
  return out;
}

}  // namespace brindle
