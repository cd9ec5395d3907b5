/*
 * Takes back the renames of an earlier batch, working from what its journal says and what the disk
 * still shows. prepare_undo has the journal analysed, keeps the items found renamed, narrows them
 * to the caller's positions and passes them to undo_batch. That function rereads the batch's Begin
 * for the folder's path and identity, opens an undo journal and sends one item after another
 * through undo_one. A failed item is reported in the results and the run goes on, while a failed
 * journal write or folder sync ends the run with an error.
 */
#include "engine/undo.h"

#include <cctype>

#include "common/uuid.h"
#include "engine/run_stop.h"
#include "engine/store/journal_closer.h"
#include "platform/file_ops.h"
#include "common/fill_text.h"
#include "engine/undo_texts.h"

namespace brindle {
namespace {

using namespace undo_texts;

// The cast is needed because isxdigit is undefined for a negative char, which a non-ASCII byte can
// be.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool is_hyphenated_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 8+1+4 = 13, 18 and 23, and 32
    // digits plus 4 hyphens make the 36 required above.
    const bool hyphen_pos = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_pos ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

// The length picks the form: 32 is bare digits, 38 is 36 plus two braces, 45 is 36 plus the nine
// characters of the prefix. Any other length reaches the last line, which accepts 36 alone.
bool parses_as_uuid(std::string_view t) {
  if (t.size() == 32) {
    for (char c : t) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return is_hyphenated_uuid(t.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (t.size() == 45) {
    for (size_t i = 0; i < kUrn.size(); ++i) {
      // The prefix matches in either case, so "URN:UUID:" passes too.
      if (std::tolower(static_cast<unsigned char>(t[i])) != kUrn[i]) return false;
    }
    return is_hyphenated_uuid(t.substr(kUrn.size()));
  }
  return is_hyphenated_uuid(t);
}

// Checks and renames one item back. Returns its failure text, or "" when
// undone; `stop` receives a text that ends the run.
std::string undo_one(FileOps& ops, const DirHandle& dir, const std::string& undo_id, const std::string& original_id,
                     const AnalyzedItem& item, JournalWriter& journal, std::string& stop) {
  // The fingerprint and the rename both go through this one handle, so the file checked is the
  // file renamed even if the name changes hands in between.
  Result<FileHandle> file = ops.lock_open(dir, item.target);
  if (!file) return fill_text(kItemLockFailed, file.error());
  Result<HandleFingerprint> fp = ops.handle_fingerprint(*file);
  if (!fp) return fill_text(kItemFingerprintFailed, fp.error());
  // Identity is compared before the whole fingerprint, so that another file under the target name
  // is reported as replaced and the same file with other contents or attributes as modified.
  if (fp->is_reparse || fp->fingerprint.identity != item.fingerprint.identity) return kItemReplaced;
  if (fp->fingerprint != item.fingerprint) return kItemModified;

  const journal::UndoBegin begin{undo_id, original_id, item.source, item.target, fp->fingerprint};
  if (Status s = append_journal_record(journal, begin); !s) {
    stop = fill_text(kStopUndoBegin, s.error());
    return "";
  }
  // A refused rename concerns this item alone, so its text is returned and `stop` stays empty. The
  // journal then holds an UndoBegin with no UndoRenamed after it.
  if (Status s = ops.atomic_rename(*file, dir, item.source); !s) {
    return s.is(ErrorCode::kTargetExists) ? std::string(kItemSourceTaken) : s.error();
  }
  // The folder is synced before UndoRenamed is written, so the journal does not claim a rename
  // whose sync failed. From here on the file already has its old name, and a failure ends the run
  // although the item was renamed.
  if (Status s = ops.sync_dir(dir); !s) {
    stop = fill_text(kStopDirSync, s.error());
    return "";
  }
  if (Status s = append_journal_record(journal, journal::UndoRenamed{undo_id, item.source, item.target}); !s) {
    stop = fill_text(kStopUndoRenamed, s.error());
    return "";
  }
  const journal::UndoItemDone done{undo_id, original_id, item.source, item.target};
  if (Status s = append_journal_record(journal, done); !s) {
    stop = fill_text(kStopUndoItemDone, s.error());
    return "";
  }
  return "";
}

}  // namespace

bool is_valid_batch_id(std::string_view text) {
  if (parses_as_uuid(text)) return true;
  constexpr std::string_view kSep = "-undo-";
  const size_t at = text.find(kSep);
  if (at == std::string_view::npos) return false;
  // An undo cannot itself be undone under this rule: "A-undo-B-undo-C" splits into "A" and
  // "B-undo-C", and the second part is no UUID.
  return parses_as_uuid(text.substr(0, at)) && parses_as_uuid(text.substr(at + kSep.size()));
}

bool is_usable_batch_id(std::string_view text) { return is_valid_batch_id(text) && check_batch_id_syntax(text); }

Result<std::vector<UndoItemResult>> prepare_undo(const UndoContext& ctx) {
  // A cancel while the journals are read or the items probed ends the undo
  // as one before its first item would: nothing undone, nothing written.
  Result<BatchAnalysis> analysis = analyze_batch_journal(ctx.env, ctx.batch_journal, ctx.cancel.get());
  if (analysis.is(ErrorCode::kCancelled)) return std::vector<UndoItemResult>{};
  if (!analysis) return std::move(analysis).take_error();

  std::vector<AnalyzedItem> undoable;
  for (AnalyzedItem& item : analysis->items) {
    // Positions in only_indexes count within this filtered list, not within the analysis: if items
    // 0 and 2 are renamed and item 1 is not, position 1 means item 2.
    if (item.state.kind == ItemStateKind::kRenamed) undoable.push_back(std::move(item));
  }

  std::vector<AnalyzedItem> selection;
  if (!ctx.only_indexes) {
    selection = undoable;
  } else {
    // Positions refer to the list just computed, which may differ from the
    // one the caller chose from. With the names it saw, a position that no
    // longer names its item (or names nothing) refuses the whole selection
    // rather than undo an item nobody chose.
    const std::vector<UndoItemName>* names = ctx.only_names ? &*ctx.only_names : nullptr;
    if (names != nullptr && names->size() != ctx.only_indexes->size()) return err(kUndoableListChanged);
    std::vector<uint64_t> seen;
    for (size_t k = 0; k < ctx.only_indexes->size(); ++k) {
      const uint64_t index = (*ctx.only_indexes)[k];
      for (uint64_t s : seen) {
        if (s == index) return err(fill_text(kDuplicateIndex, std::to_string(index)));
      }
      // Must precede the access to undoable[index]. With names given, a position past the end
      // means the list has shrunk since the caller saw it; without them it is simply a bad index.
      if (index >= undoable.size()) {
        if (names != nullptr) return err(kUndoableListChanged);
        return err(fill_text(kIndexOutOfRange, std::to_string(index)));
      }
      const AnalyzedItem& item = undoable[index];
      if (names != nullptr && ((*names)[k].source != item.source || (*names)[k].target != item.target)) {
        return err(kUndoableListChanged);
      }
      seen.push_back(index);
      selection.push_back(item);
    }
  }
  // Returning here, before undo_batch, keeps an empty selection from creating a journal.
  if (selection.empty()) return std::vector<UndoItemResult>{};

  const std::string undo_id = ctx.batch_id + "-undo-" + new_uuid_v4();
  if (!is_valid_batch_id(undo_id)) return err(kBadUndoId);
  // ctx.cancel must be set by now, since it is dereferenced here.
  return undo_batch(ctx.batch_journal, selection, undo_id, ctx.journal_dir, *ctx.cancel, ctx.env);
}

Result<std::vector<UndoItemResult>> undo_batch(const std::filesystem::path& batch_journal,
                                               const std::vector<AnalyzedItem>& selection,
                                               const std::string& undo_batch_id,
                                               const std::filesystem::path& journal_dir,
                                               const std::atomic<bool>& cancel, const EngineEnv& env) {
  // Only the first Begin is needed: the reading ends there, keeping nothing
  // else of a journal the analysis has just read whole.
  std::optional<journal::Begin> first;
  const auto until_first_begin = [&](JournalRecord&& r) {
    if (auto* b = std::get_if<journal::Begin>(&r)) first = std::move(*b);
    return !first;
  };
  Result<JournalReading> read = visit_journal_file(batch_journal, JournalVisit{{}, until_first_begin, {}});
  if (!read) return std::move(read).take_error();
  if (!first) return err(kNoBegin);
  const std::string original_id = first->batch_id;
  const std::string root_path = first->root_path;
  const FileIdentity root_identity = first->root_identity;

  Result<JournalWriter> created = create_batch_journal(journal_dir, undo_batch_id, env.journal_options());
  if (!created) return err(fill_text(kJournalCreateFailed, created.error()));
  JournalWriter& journal = *created;
  // Declared after `created`, so it is destroyed first, on every return below, while the writer
  // still exists.
  JournalCloser closer{journal};

  const journal::UndoBatchBegin ubb{undo_batch_id, original_id, root_path, root_identity};
  // Written before the folder is opened, so a folder that cannot be opened or has changed leaves
  // an undo journal holding this record and no UndoBatchDone.
  if (Status s = append_journal_record(journal, ubb); !s) return err(fill_text(kStopUndoBatchBegin, s.error()));

  FileOps& ops = *env.files;
  Result<DirHandle> dir = ops.open_root_dir(root_path);
  if (!dir) return err(format_root_lock_error(dir.error()));
  Result<FileIdentity> dir_id = ops.handle_identity(*dir);
  if (!dir_id) return std::move(dir_id).take_error();
  // The recorded path may by now lead to a different folder; comparing the opened handle's
  // identity catches that before any item is touched.
  if (*dir_id != root_identity) return err(kRootChanged);

  std::vector<UndoItemResult> out;
  for (const AnalyzedItem& item : selection) {
    // A cancel breaks out instead of returning, so UndoBatchDone is still written and the results
    // cover just the items reached. That record therefore does not prove that the whole selection
    // was undone.
    if (stop_requested(&cancel)) break;
    std::string stop;
    std::string failure = undo_one(ops, *dir, undo_batch_id, original_id, item, journal, stop);
    // `stop` has to be looked at before `failure`, because undo_one returns "" in both cases and a
    // stopped item would pass for an undone one. The results gathered so far are dropped, though
    // their renames stay in place.
    if (!stop.empty()) return err(std::move(stop));
    // Taken before `failure` is moved into the result.
    const bool ok = failure.empty();
    out.push_back(UndoItemResult{item.source, item.target, ok, std::move(failure)});
  }

  const journal::UndoBatchDone ubd{undo_batch_id, original_id};
  if (Status s = append_journal_record(journal, ubd); !s) return err(fill_text(kStopUndoBatchDone, s.error()));
  return out;
}

// Keeps the order of the results; "error" is present for undone items too, as an empty string.
Json undo_results_to_json(const std::vector<UndoItemResult>& results) {
  Json out = Json::array();
  for (const UndoItemResult& r : results) {
    Json o = Json::object();
    o["source"] = r.source;
    o["target"] = r.target;
    o["ok"] = r.ok;
    o["error"] = r.error;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace brindle
