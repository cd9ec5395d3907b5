/*
 * Summaries sit in a map keyed by journal path, beside a recency list of the same keys and a
 * running byte total, and one mutex guards all three. A caller takes now_ns(), looks at the files
 * and asks find(); on a miss it reads the journals and passes the result to keep() with that
 * earlier time. keep() rejects or sizes the summary before locking, then evicts from the list's
 * tail until it fits.
 */
#include "engine/history_cache.h"

#include <algorithm>

namespace brindle {
namespace {

// A file system without birth times gives no whole identity (see the header).
bool keepable(const EntryStat& st, int64_t looked_at_ns, int64_t settle_ns) {
  return st.identity_known && settled(st, looked_at_ns, settle_ns);
}

// Roughly what an entry holds, so that the bound follows the names kept.
uint64_t entry_bytes(const std::string& name, const BatchFiles& files, const BatchSummary& s) {
  // The name counts twice because both the map key and the recency list store it: a 40-byte path
  // with a 20-byte root and nothing else gives 256 + 80 + 20 = 356.
  uint64_t n = 256 + 2 * name.size() + s.root_path.size() + (s.warning ? s.warning->size() : 0) +
               (s.refusal ? s.refusal->size() : 0);
  for (const auto& [undo_name, st] : files.undo_journals) n += undo_name.size() + sizeof(st);
  for (const UnsettledItem& u : s.outcome.unsettled) n += 64 + u.source.size() + u.target.size();
  for (const UnreadJournal& u : s.outcome.unread) {
    n += 64 + u.stem.size() + u.error.size() + (u.refusal ? u.refusal->size() : 0);
  }
  return n;
}

}  // namespace

BatchSummaryCache::BatchSummaryCache() : BatchSummaryCache(Options{}) {}

BatchSummaryCache::BatchSummaryCache(Options options) : options_(std::move(options)) {}

int64_t BatchSummaryCache::now_ns() const { return options_.now_ns ? options_.now_ns() : realtime_ns(); }

std::optional<BatchSummary> BatchSummaryCache::find(const std::string& journal_path, const BatchFiles& files) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(journal_path);
  if (it == entries_.end()) return std::nullopt;
  // A stale entry stays, still counted in bytes_, until keep() replaces it, eviction reaches it or
  // clear() runs.
  if (!(it->second.files == files)) return std::nullopt;
  // Splicing moves the node without invalidating the iterator stored in the entry.
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return it->second.summary;
}

void BatchSummaryCache::keep(const std::string& journal_path, const BatchFiles& files, const BatchSummary& summary,
                             int64_t looked_at_ns) {
  // A failed read is no verdict; a refusal is one.
  if (!std::all_of(summary.outcome.unread.begin(), summary.outcome.unread.end(),
                   [](const UnreadJournal& u) { return u.refusal.has_value(); })) {
    return;
  }
  if (!keepable(files.journal, looked_at_ns, options_.settle_ns)) return;
  for (const auto& [name, st] : files.undo_journals) {
    if (!keepable(st, looked_at_ns, options_.settle_ns)) return;
  }
  const uint64_t bytes = entry_bytes(journal_path, files, summary);
  // Otherwise the loop below would empty the cache and the oversized summary would still go in.
  if (bytes > options_.capacity_bytes) return;

  std::lock_guard<std::mutex> lock(mu_);
  // emplace() never overwrites, so an entry under the same path must go first, along with its list
  // node and bytes.
  if (auto old = entries_.find(journal_path); old != entries_.end()) {
    bytes_ -= old->second.bytes;
    recency_.erase(old->second.recency);
    entries_.erase(old);
  }
  while (bytes_ + bytes > options_.capacity_bytes && !recency_.empty()) {
    auto last = entries_.find(recency_.back());
    bytes_ -= last->second.bytes;
    entries_.erase(last);
    recency_.pop_back();
  }
  recency_.push_front(journal_path);
  entries_.emplace(journal_path, Entry{files, summary, bytes, recency_.begin()});
  bytes_ += bytes;
}

void BatchSummaryCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
  recency_.clear();
  bytes_ = 0;
}

BatchSummaryCache& BatchSummaryCache::process_wide() {
  static BatchSummaryCache* cache = new BatchSummaryCache;  // never freed: see the header
  return *cache;
}

}  // namespace brindle
