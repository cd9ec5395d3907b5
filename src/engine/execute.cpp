#include "engine/execute.h"

#include <optional>
#include <vector>

#include "common/bounded_pool.h"
#include "engine/run_stop.h"
#include "engine/store/history_import.h"
#include "engine/store/journal_closer.h"
#include "platform/file_ops.h"
#include "common/fill_text.h"
#include "engine/execute_texts.h"

namespace brindle {
namespace {

using namespace execute_texts;

// The all-or-nothing check of one ready item. Error: the refusal text. The
// hash asks `stop` between its blocks, so a cancel raised while a large file
// is read refuses within one block rather than after the whole file.
Status recheck_item(FileOps& ops, const DirHandle& dir, const PlanItem& item, const std::atomic<bool>& cancel,
                    const HashStop& stop) {
  if (stop_requested(&cancel)) return err(kCheckCancelled);
  ProbeResult probe = ops.probe_name(dir, item.source_name, stop);
  if (std::holds_alternative<ProbeStopped>(probe)) return err(kCheckCancelled);
  if (const auto* f = std::get_if<ProbeFailed>(&probe)) return err(fill_text(kCheckProbeFailed, item.source_name, f->text));
  if (std::holds_alternative<ProbeAbsent>(probe)) return err(fill_text(kCheckLost, item.source_name));
  const HandleFingerprint& fp = std::get<HandleFingerprint>(probe);
  if (fp.is_reparse) return err(fill_text(kCheckLink, item.source_name));
  if (fp.fingerprint.identity != item.fingerprint.identity) return err(fill_text(kCheckIdentity, item.source_name));
  if (fp.fingerprint != item.fingerprint) return err(fill_text(kCheckModified, item.source_name));
  // Asked again after the hash, the longest step: a cancel raised meanwhile
  // refuses here rather than after every other file has been read too.
  if (stop_requested(&cancel)) return err(kCheckCancelled);
  if (ops.name_exists(dir, item.target_name)) return err(fill_text(kCheckTargetExists, item.target_name));
  return ok_status();
}

// The all-or-nothing check of every ready item, on up to `width` threads.
// The answer is the one a check of the items in plan order gives: the
// refusal of the first item that does not pass, however the probes of later
// items end or in which order they finish. Items are only read here (the
// file layer's probes share no state), and nothing is written until the
// check has passed. A stop leaves the items not yet begun unchecked, which
// refuses as cancelled at the first of them.
Status check_ready_items(FileOps& ops, const DirHandle& dir, const std::vector<const PlanItem*>& ready,
                         const std::atomic<bool>& cancel, unsigned width) {
  std::vector<Status> outcome(ready.size());
  std::vector<char> checked(ready.size(), 0);
  const HashStop stop = [&cancel] { return stop_requested(&cancel); };
  run_indexed(
      ready.size(), width, stop,
      [&](size_t i) {
        outcome[i] = recheck_item(ops, dir, *ready[i], cancel, stop);
        checked[i] = 1;
        return outcome[i].ok();
      });
  for (size_t i = 0; i < ready.size(); ++i) {
    if (checked[i] == 0) return err(kCheckCancelled);
    if (!outcome[i]) return std::move(outcome[i]).take_error();
  }
  return ok_status();
}

// Checks and renames one locked file. Returns the item's failure text, or
// nullopt when it was renamed. `stop` receives a text that ends the run.
std::optional<std::string> rename_one(FileOps& ops, const DirHandle& dir, const std::string& root_path,
                                      const FileIdentity& root_identity, const std::string& batch_id,
                                      const PlanItem& item, JournalWriter& journal, std::string& stop) {
  Result<FileHandle> file = ops.lock_open(dir, item.source_name);
  if (!file) return fill_text(kItemLockFailed, file.error());
  Result<HandleFingerprint> fp = ops.handle_fingerprint(*file);
  if (!fp) return fill_text(kItemFingerprintFailed, fp.error());
  if (fp->is_reparse) return std::string(kItemIsLink);
  if (fp->fingerprint.identity != item.fingerprint.identity) return std::string(kItemIdentity);
  if (fp->fingerprint != item.fingerprint) return std::string(kItemModified);

  const journal::Begin begin{batch_id,         root_path,        root_identity,
                             item.source_name, item.target_name, item.fingerprint};
  if (Status s = append_journal_record(journal, begin); !s) {
    stop = fill_text(kStopBegin, s.error());
    return std::nullopt;
  }
  if (Status s = ops.atomic_rename(*file, dir, item.target_name); !s) {
    return s.is(ErrorCode::kTargetExists) ? std::string(kItemTargetTaken) : s.error();
  }
  // The new directory entry must be durable before the journal says so.
  if (Status s = ops.sync_dir(dir); !s) {
    stop = fill_text(kStopDirSync, item.source_name, item.target_name, s.error());
    return std::nullopt;
  }
  if (Status s = append_journal_record(journal, journal::Renamed{batch_id, item.source_name, item.target_name}); !s) {
    stop = fill_text(kStopRenamed, item.source_name, item.target_name, s.error());
    return std::nullopt;
  }
  if (Status s = append_journal_record(journal, journal::ItemDone{batch_id, item.source_name, item.target_name}); !s) {
    stop = fill_text(kStopItemDone, s.error());
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<ExecuteOutcome> execute_plan(const ExecuteContext& ctx) {
  (void)migrate_journals_to_history(ctx.journal_dir);

  std::vector<const PlanItem*> ready;
  for (const PlanItem& item : ctx.plan.items) {
    if (item.status.kind == PlanStatus::Kind::kReady) ready.push_back(&item);
  }
  const uint64_t total = ready.size();

  FileOps& ops = *ctx.env.files;
  Result<DirHandle> dir = ops.open_root_dir(ctx.root_path);
  if (!dir) return err(format_root_lock_error(dir.error()));
  Result<FileIdentity> dir_id = ops.handle_identity(*dir);
  if (!dir_id) return err(kRootInfoFailed);
  if (*dir_id != ctx.plan.root_identity) return err(kRootChanged);
  const FileIdentity root_identity = *dir_id;

  if (Status s = check_ready_items(ops, *dir, ready, *ctx.cancel, ctx.env.probe_width(*dir)); !s) {
    return std::move(s).take_error();
  }

  Result<JournalWriter> created = create_batch_journal(ctx.journal_dir, ctx.batch_id, ctx.env.journal_options());
  if (!created) return err(fill_text(kJournalCreateFailed, created.error()));
  JournalWriter& journal = *created;
  JournalCloser closer{journal};

  if (Status s = append_journal_record(journal, journal::BatchBegin{ctx.batch_id, ctx.root_path, root_identity}); !s) {
    return err(fill_text(kStopBatchBegin, s.error()));
  }

  ExecuteOutcome out;
  out.items.reserve(ready.size());
  uint64_t done = 0;
  for (const PlanItem* item : ready) {
    if (stop_requested(ctx.cancel.get())) {
      out.cancelled = true;
      break;
    }
    ExecuteItemResult result{item->source_name, item->target_name, false, ""};
    std::string stop;
    std::optional<std::string> failure =
        rename_one(ops, *dir, ctx.root_path, root_identity, ctx.batch_id, *item, journal, stop);
    if (!stop.empty()) return err(std::move(stop));
    if (failure) {
      result.error = *failure;
      const journal::ItemFailed rec{ctx.batch_id, item->source_name, item->target_name, *failure};
      if (Status s = append_journal_record(journal, rec); !s) return err(fill_text(kStopItemFailed, s.error()));
    } else {
      result.ok = true;
    }
    out.items.push_back(std::move(result));
    ++done;
    if (ctx.progress) ctx.progress(RenameProgressMessage{done, total, item->target_name});
  }

  if (Status s = append_journal_record(journal, journal::BatchDone{ctx.batch_id, out.cancelled}); !s) {
    return err(fill_text(kStopBatchDone, s.error()));
  }
  return out;
}

Json execute_result_to_json(const std::string& batch_id, const ExecuteOutcome& outcome) {
  Json items = Json::array();
  for (const ExecuteItemResult& r : outcome.items) {
    Json o = Json::object();
    o["source_name"] = r.source_name;
    o["target_name"] = r.target_name;
    o["ok"] = r.ok;
    o["error"] = r.error;
    items.push_back(std::move(o));
  }
  return Json::array({batch_id, std::move(items), outcome.cancelled});
}

Json rename_progress_to_json(const std::string& batch_id, const RenameProgressMessage& m) {
  Json o = Json::object();
  o["batch_id"] = batch_id;
  o["done"] = m.done;
  o["total"] = m.total;
  o["current_target"] = m.current_target;
  return o;
}

}  // namespace brindle
