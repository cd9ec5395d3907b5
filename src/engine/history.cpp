#include "engine/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <system_error>

#include "common/bounded_pool.h"
#include "common/os_error.h"
#include "engine/journal_folder.h"
#include "engine/store/history_db.h"
#include "engine/store/journal_file.h"
#include "engine/store/journal_text.h"
#include "common/fill_text.h"
#include "engine/history_texts.h"
#include "engine/batch_outcome.h"
#include "engine/history_cache.h"
#include "engine/reading_budget.h"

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

namespace {

// The undo journals' names under each batch id undo_journal_owners gives
// them (a name may stand under two ids; the records decide which it counts
// for), so that the listing goes by the rule the start and the analysis use.
std::map<std::string, std::vector<std::string>, std::less<>> undo_names_by_batch(
    const std::vector<std::string>& names) {
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  for (const std::string& name : names) {
    const std::optional<std::string_view> stem = listed_journal_stem(name);
    if (!stem) continue;
    for (const std::string_view owner : undo_journal_owners(*stem)) out[std::string(owner)].push_back(name);
  }
  return out;
}

// Reads one batch journal, and its undo journals one after another when it
// gives a row. Error: the journal cannot be read (the reader's text). An
// undo journal that cannot be read is named in the outcome's `unread`.
Result<BatchSummary> read_batch_summary(const std::filesystem::path& folder, const std::string& name,
                                        const std::string& stem, const std::vector<std::string>& undo_names) {
  // Drawn from the batch journals' budget once the file is open, and held
  // while its records are kept; its undo journals draw from their own.
  std::optional<JournalReadingHold> held;
  Result<ParsedJournal> parsed = read_journal_settled(folder / name, draw_when_opened(batch_journal_budget(), held));
  if (!parsed) return std::move(parsed).take_error();
  BatchSummary out;
  if (!parsed->corrupt_lines.empty()) {
    out.warning = fill_text(kCorrupt, stem, format_line_list(parsed->corrupt_lines));
    return out;
  }
  if (!gives_history_row(parsed->records)) return out;
  out.gives_row = true;
  out.root_path = first_root_path(parsed->records).value_or("");
  // Every Begin line counts toward the row, also one the tally passes over
  // as another batch's.
  out.begins = static_cast<uint64_t>(
      std::count_if(parsed->records.begin(), parsed->records.end(),
                    [](const JournalRecord& r) { return std::holds_alternative<journal::Begin>(r); }));
  BatchTally tally(stem, std::move(parsed->records));
  fold_undo_journals_of(folder, undo_names, stem, tally);
  out.outcome = std::move(tally).outcome();
  return out;
}

// The files a summary of `name` is read from, or nullopt when one of them
// cannot be looked at (then nothing is cached for it).
std::optional<BatchFiles> look_at_batch(const std::filesystem::path& folder, const std::string& name,
                                        const std::vector<std::string>& undo_names) {
  std::optional<EntryStat> journal = stat_entry(folder, name);
  if (!journal) return std::nullopt;
  BatchFiles files{*journal, {}};
  for (const std::string& undo : undo_names) {
    std::optional<EntryStat> st = stat_entry(folder, undo);
    if (!st) return std::nullopt;
    files.undo_journals.emplace_back(undo, *st);
  }
  return files;
}

// The entry of `listed` (name order) for `name`; null when it has none.
ListedEntry* listed_entry(std::vector<ListedEntry>& listed, const std::string& name) {
  const auto it = std::lower_bound(listed.begin(), listed.end(), name,
                                   [](const ListedEntry& e, const std::string& k) { return e.name < k; });
  return it != listed.end() && it->name == name ? &*it : nullptr;
}

// Notes each status of `files` against its name in `listed` (name order).
void note_looks(std::vector<ListedEntry>& listed, const BatchFiles& files, const std::string& name) {
  auto note = [&](const std::string& n, const EntryStat& st) {
    if (ListedEntry* e = listed_entry(listed, n)) e->status = st;
  };
  note(name, files.journal);
  for (const auto& [undo, st] : files.undo_journals) note(undo, st);
}

// One listed journal of the scan, in name order.
struct BatchJournalEntry {
  std::string name;
  std::string stem;
  const std::vector<std::string>* undo_names = nullptr;  // set: a batch journal with a good name
  std::string key;
  int64_t looked_at_ns = 0;
  std::optional<BatchFiles> files;
  std::optional<BatchSummary> summary;  // from the cache, or read below
  std::optional<Result<BatchSummary>> read;
};

// Step one: the folder's names, sorted.
Result<FolderListing> list_journals(const std::filesystem::path& folder) {
  FolderListing listing = list_folder_sorted(folder);
  if (!listing.open_error.empty()) return err(fill_text(kListFailed, listing.open_error));
  if (!listing.read_error.empty()) return err(fill_text(kEntryFailed, listing.read_error));
  return listing;
}

// Step two: one entry per journal name, each batch journal looked at and
// taken from the cache where its files have not changed.
std::vector<BatchJournalEntry> look_at_journals(
    const std::filesystem::path& folder, const std::vector<std::string>& names,
    const std::map<std::string, std::vector<std::string>, std::less<>>& undo_names, BatchSummaryCache* cache) {
  static const std::vector<std::string> no_undo_names;
  std::vector<BatchJournalEntry> entries;
  for (const std::string& name : names) {
    const std::optional<std::string_view> listed_stem = listed_journal_stem(name);
    if (!listed_stem) continue;
    BatchJournalEntry& e = entries.emplace_back();
    e.name = name;
    e.stem = std::string(*listed_stem);
    if (!check_batch_id_syntax(e.stem) || is_undo_journal_stem(e.stem)) continue;
    const auto undo = undo_names.find(e.stem);
    e.undo_names = undo == undo_names.end() ? &no_undo_names : &undo->second;
    e.key = (folder / name).string();
    e.looked_at_ns = cache != nullptr ? cache->now_ns() : 0;
    e.files = look_at_batch(folder, name, *e.undo_names);
    if (cache != nullptr && e.files) e.summary = cache->find(e.key, *e.files);
  }
  return entries;
}

// Step three: the batches the cache did not answer, read in parallel.
void read_unanswered(const std::filesystem::path& folder, std::vector<BatchJournalEntry>& entries) {
  std::vector<BatchJournalEntry*> to_read;
  for (BatchJournalEntry& e : entries) {
    if (e.undo_names != nullptr && !e.summary) to_read.push_back(&e);
  }
  run_indexed(
      to_read.size(), default_pool_width(), [] { return false; },
      [&](size_t i) {
        BatchJournalEntry& e = *to_read[i];
        e.read.emplace(read_batch_summary(folder, e.name, e.stem, *e.undo_names));
        return true;
      });
}

struct ListedBatch {
  HistoryRow row;
  BatchOutcome outcome;
};

// Step four: the warnings, the rows and what the cache keeps, in name order,
// so the answer is the one a reading one journal after another gives.
void assemble_in_name_order(const std::filesystem::path& folder, std::vector<BatchJournalEntry>& entries,
                            BatchSummaryCache* cache, HistoryScan& out, std::vector<ListedBatch>& listed) {
  for (BatchJournalEntry& e : entries) {
    const std::string& stem = e.stem;
    if (e.files) note_looks(out.listed, *e.files, e.name);
    if (!check_batch_id_syntax(stem)) {
      out.warnings.push_back(fill_text(kBadName, stem));
      continue;
    }
    if (const std::vector<std::string_view> owners = undo_journal_owners(stem); !owners.empty()) {
      const bool owner_found = std::any_of(owners.begin(), owners.end(), [&](std::string_view owner) {
        const bool has_row =
            std::any_of(listed.begin(), listed.end(), [&](const ListedBatch& b) { return b.row.batch_id == owner; });
        struct stat st {};
        return has_row || ::stat((folder / journal_file_name(owner)).c_str(), &st) == 0;
      });
      if (!owner_found) out.warnings.push_back(fill_text(kOrphanUndo, stem, std::string(owners.front())));
      continue;
    }

    if (!e.summary) {
      Result<BatchSummary>& read = *e.read;
      if (!read) {
        std::optional<std::string> refusal = journal_refusal(read.code(), read.error());
        if (!refusal) {  // a failure to read: no verdict, read again next time
          out.warnings.push_back(fill_text(kReadFailed, stem, read.error()));
          continue;
        }
        BatchSummary refused;
        refused.warning = fill_text(kReadFailed, stem, read.error());
        refused.refusal = std::move(refusal);
        read = std::move(refused);
      }
      if (cache != nullptr && e.files) cache->keep(e.key, *e.files, *read, e.looked_at_ns);
      e.summary = std::move(*read);
    }
    BatchSummary& summary = *e.summary;
    // A proof that the program never wrote a journal stands for the status
    // looked at before it was read; the import takes it from there instead
    // of reading the file again, and leaves the warning to the listing.
    auto hand_refusal_on = [&](const std::string& name, const std::optional<std::string>& refusal) {
      if (!refusal || !e.files) return;
      if (ListedEntry* listed_as = listed_entry(out.listed, name)) listed_as->refusal = refusal;
    };
    hand_refusal_on(e.name, summary.refusal);
    if (summary.warning) {
      out.warnings.push_back(*summary.warning);
      continue;
    }
    if (!summary.gives_row) continue;
    // The row's state rests on these too: the listing says they were not read.
    for (const UnreadJournal& u : summary.outcome.unread) {
      hand_refusal_on(journal_file_name(u.stem), u.refusal);
      out.warnings.push_back(fill_text(kReadFailed, u.stem, u.error));
    }
    const uint64_t started_ms = e.files ? creation_ms(e.files->journal) : creation_ms(folder, e.name);
    listed.push_back(ListedBatch{HistoryRow{stem, summary.root_path, started_ms, summary.begins, ""},
                                 std::move(summary.outcome)});
  }
}

// Step five: newest first; the sort is stable, so ties stay in name order.
void sort_newest_first(std::vector<ListedBatch>& listed, HistoryScan& out) {
  std::stable_sort(listed.begin(), listed.end(),
                   [](const ListedBatch& a, const ListedBatch& b) { return a.row.started_ms > b.row.started_ms; });
  for (ListedBatch& b : listed) {
    out.states.push_back(BatchState{b.row.batch_id, std::move(b.outcome)});
    out.rows.push_back(std::move(b.row));
  }
}

}  // namespace

Result<HistoryScan> scan_history(const std::filesystem::path& folder, BatchSummaryCache* cache) {
  Result<FolderListing> listing = list_journals(folder);
  if (!listing) return std::move(listing).take_error();
  const auto undo_names = undo_names_by_batch(listing->names);
  std::vector<BatchJournalEntry> entries = look_at_journals(folder, listing->names, undo_names, cache);
  read_unanswered(folder, entries);

  HistoryScan out;
  out.listed.reserve(listing->names.size());
  for (const std::string& name : listing->names) out.listed.push_back(ListedEntry{name, std::nullopt, std::nullopt});
  std::vector<ListedBatch> listed;
  assemble_in_name_order(folder, entries, cache, out, listed);
  sort_newest_first(listed, out);
  return out;
}

namespace {

// A scan in flight, and the journal_write_generation() it began at.
struct ScanFlight {
  uint64_t generation = 0;
  uint64_t id = 0;
  std::shared_future<Result<HistoryScan>> answer;
};

struct ScanFlights {
  std::mutex mu;
  std::map<std::string, ScanFlight> in_flight;  // by folder; the newest scan of each
  uint64_t next_id = 0;
  HistoryScanHooks hooks;
};

ScanFlights& scan_flights() {
  static ScanFlights* flights = new ScanFlights;  // never freed: see BatchSummaryCache::process_wide
  return *flights;
}

// The commands' scan of `folder` with the process-wide cache. An asker who
// finds a scan of the same folder in flight waits for it and takes its
// answer: the page asks for the listing and the states at once, and the
// second would otherwise read every cold journal again. It joins only a scan
// that began after every journal write this process has finished
// (journal_write_generation unchanged since): a view that asks right after a
// run or an undo must see it, and a scan begun while that run was writing
// may not.
Result<HistoryScan> shared_scan(const std::filesystem::path& folder) {
  ScanFlights& flights = scan_flights();
  const std::string key = folder.string();
  std::promise<Result<HistoryScan>> promise;
  std::function<void()> hook;
  uint64_t my_id = 0;
  {
    std::unique_lock<std::mutex> lock(flights.mu);
    if (const auto it = flights.in_flight.find(key);
        it != flights.in_flight.end() && it->second.generation == journal_write_generation()) {
      const std::shared_future<Result<HistoryScan>> answer = it->second.answer;
      hook = flights.hooks.joined;
      lock.unlock();
      if (hook) hook();
      return answer.get();
    }
    my_id = ++flights.next_id;
    flights.in_flight[key] = ScanFlight{journal_write_generation(), my_id, promise.get_future().share()};
    hook = flights.hooks.leading;
  }
  auto done = [&] {
    std::lock_guard<std::mutex> lock(flights.mu);
    // A later scan of the folder may have taken the place meanwhile.
    if (const auto it = flights.in_flight.find(key); it != flights.in_flight.end() && it->second.id == my_id)
      flights.in_flight.erase(it);
  };
  try {
    if (hook) hook();
    Result<HistoryScan> scan = scan_history(folder, &BatchSummaryCache::process_wide());
    done();
    promise.set_value(scan);
    return scan;
  } catch (...) {
    done();
    promise.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace

void set_history_scan_hooks_for_testing(HistoryScanHooks hooks) {
  ScanFlights& flights = scan_flights();
  std::lock_guard<std::mutex> lock(flights.mu);
  flights.hooks = std::move(hooks);
}

Result<HistoryListing> load_history_list() {
  Result<std::filesystem::path> folder = journal_dir();
  if (!folder) return std::move(folder).take_error();
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return err(fill_text(kCreateDirFailed, os_error_text(ec.value())));

  Result<HistoryScan> scan = shared_scan(*folder);
  if (!scan) return std::move(scan).take_error();
  HistoryListing out{std::move(scan->rows), std::move(scan->warnings)};

  Result<std::vector<std::string>> imported = import_journal_dir(*folder, {}, nullptr, &scan->listed);
  if (!imported) {
    out.warnings.push_back(fill_text(kImportFailed, imported.error()));
  } else {
    for (std::string& t : *imported) out.warnings.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<BatchState>> load_batch_states() {
  Result<std::filesystem::path> folder = journal_dir();
  if (!folder) return std::move(folder).take_error();
  std::error_code ec;
  if (!std::filesystem::exists(*folder, ec) && !ec) return std::vector<BatchState>{};
  Result<HistoryScan> scan = shared_scan(*folder);
  if (!scan) return std::move(scan).take_error();
  return std::move(scan->states);
}

Result<std::vector<AnalyzedItem>> load_undo_analysis(const EngineEnv& env, const std::filesystem::path& batch_journal) {
  Result<BatchAnalysis> a = analyze_batch_journal(env, batch_journal);
  if (!a) return std::move(a).take_error();
  return std::move(a->items);
}

Result<BatchDetail> load_batch_detail(const EngineEnv& env, const std::string& batch_id) {
  Result<std::filesystem::path> folder = journal_dir();
  if (!folder) return std::move(folder).take_error();
  {
    // One detail's import at a time: the page asks a detail at every click
    // without waiting for the last, and each import may read a journal
    // whole; one asked meanwhile finds the journals imported.
    static std::mutex* importing = new std::mutex;  // never freed: see BatchSummaryCache::process_wide
    std::lock_guard<std::mutex> lock(*importing);
    (void)migrate_journals_to_history(*folder);
  }
  // The analysis's one reading gives the root and the damaged lines too: it
  // takes the root from the first BatchBegin or Begin, and refuses a journal
  // with a damaged line, so a detail has none to list.
  Result<BatchAnalysis> a = analyze_batch_journal(env, *folder / journal_file_name(batch_id));
  if (!a) return std::move(a).take_error();

  BatchDetail out;
  out.batch_id = batch_id;
  out.root_path = std::move(a->root_path);
  out.corrupt_lines = std::move(a->corrupt_lines);
  for (AnalyzedItem& item : a->items) {
    if (item.state.kind == ItemStateKind::kRenamed) {
      out.undoable.push_back(UndoableItem{std::move(item.source), std::move(item.target), item.fingerprint});
    } else if (item.state.kind == ItemStateKind::kUndone) {
      out.undone.emplace_back(std::move(item.source), std::move(item.target));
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
  o.get_ref<Json::object_t&>().reserve(5);  // a growing object copies its members, the lists included
  o["batch_id"] = d.batch_id;
  o["root_path"] = d.root_path;
  o["corrupt_lines"] = d.corrupt_lines;
  Json undoable = Json::array();
  for (const UndoableItem& u : d.undoable) {
    Json x = Json::object();
    x.get_ref<Json::object_t&>().reserve(6);  // a growing object copies its members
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

Json batch_states_to_json(const std::vector<BatchState>& states) {
  Json out = Json::array();
  for (const BatchState& s : states) {
    const BatchOutcome& o = s.outcome;
    Json unsettled = Json::array();
    for (const UnsettledItem& u : o.unsettled) {
      Json x = Json::object();
      x["source"] = u.source;
      x["target"] = u.target;
      unsettled.push_back(std::move(x));
    }
    Json j = Json::object();
    j["batch_id"] = s.batch_id;
    j["finished"] = o.finished;
    j["cancelled"] = o.cancelled;
    j["items"] = o.items;
    // A count an unread undo journal may have changed is not given as one.
    j["renamed"] = o.known() ? Json(o.renamed) : Json(nullptr);
    j["undone"] = o.known() ? Json(o.undone) : Json(nullptr);
    j["unsettled"] = std::move(unsettled);
    if (!o.known()) {
      Json unread = Json::array();
      for (const UnreadJournal& u : o.unread) unread.push_back(u.stem);
      j["unread"] = std::move(unread);
    }
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace brindle
