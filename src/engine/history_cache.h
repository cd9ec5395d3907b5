#pragma once
// What the history listing and the batch states take from one batch's
// journals, kept in memory for the rest of the run so that an unchanged
// batch is never parsed twice.
//
// Guarantees: an entry is used only while every file it was read from (the
// batch journal and each of its undo journals, by name) still has the whole
// identity, size, modification and change times it had when it was read,
// and no other undo journal of the batch has appeared. It is kept only when
// each of those files had last changed at least the settle time before it was
// looked at: a change within the same tick of the file system's clock could
// leave all of that as it was. A file system that keeps no birth time gives
// no whole identity, so nothing of it is kept. A verdict that rests on a
// file's content is kept like any other reading: a journal refused as never
// written by the program, the batch journal's or an undo journal's
// (`refusal`). A summary with a journal it failed to read (an I/O error, a
// permission: an `unread` without a refusal) is never kept: a failed read is
// no verdict on the batch, and the next listing reads it again. The cache
// holds at most `capacity_bytes` of summaries, dropping the least recently
// used.
//
// Limit: a write through a shared mapping of a journal (mmap) changes no part
// of the key until the system writes the page back and updates the times,
// which it may do much later or, for the modification time, not at all; such
// a change is not seen while the entry is used. The program never maps a
// journal; the writer appends with write().
//
// Thread-safe: commands run concurrently, each on its own thread. The
// journals are read outside the lock; two callers may then read the same
// batch at once, and either's summary is the same.
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/batch_outcome.h"
#include "engine/journal_folder.h"

namespace brindle {

// One batch journal as the listing reads it, with its undo journals.
struct BatchSummary {
  // Set: the journal gives no row, and this warning (it has damaged lines,
  // or it was refused).
  std::optional<std::string> warning;
  // Set: the reader proved the journal never written by the program; the
  // proof (journal_refusal), which the import is handed.
  std::optional<std::string> refusal;
  bool gives_row = false;  // it holds a BatchBegin or a Begin
  std::string root_path;
  uint64_t begins = 0;  // Begin lines, whatever their batch id
  // With an undo journal it could not read (`unread`), this summary answers
  // only the listing that read it.
  BatchOutcome outcome;
};

// The files a summary was read from, as one look at each found them.
struct BatchFiles {
  EntryStat journal;
  std::vector<std::pair<std::string, EntryStat>> undo_journals;  // name order
  bool operator==(const BatchFiles&) const = default;
};

class BatchSummaryCache {
 public:
  struct Options {
    uint64_t capacity_bytes = uint64_t{64} << 20;
    int64_t settle_ns = kSettleNs;
    std::function<int64_t()> now_ns;  // empty: the system's real-time clock
  };

  BatchSummaryCache();
  explicit BatchSummaryCache(Options options);

  // The time to take before the files are looked at, for keep().
  int64_t now_ns() const;

  // `journal_path`: the batch journal's path, the key.
  std::optional<BatchSummary> find(const std::string& journal_path, const BatchFiles& files);

  // Keeps `summary` when `files` qualifies (see above); `looked_at_ns` is
  // now_ns() taken before the files were looked at.
  void keep(const std::string& journal_path, const BatchFiles& files, const BatchSummary& summary,
            int64_t looked_at_ns);

  void clear();

  // The cache the commands share. Allocated once and never freed: it holds
  // only memory, which the end of the process gives back, so it needs no
  // exit-time destructor to be ordered against whatever still runs in a
  // process that returns from main (the program ends with _exit, which runs
  // none).
  static BatchSummaryCache& process_wide();

 private:
  struct Entry {
    BatchFiles files;
    BatchSummary summary;
    uint64_t bytes = 0;
    std::list<std::string>::iterator recency;
  };

  const Options options_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> recency_;  // most recently used first
  uint64_t bytes_ = 0;
};

}  // namespace brindle
