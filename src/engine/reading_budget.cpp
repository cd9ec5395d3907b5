#include "engine/reading_budget.h"

#include <malloc.h>

#include "engine/store/journal_text.h"

namespace brindle {

// Never freed: see BatchSummaryCache::process_wide.
ByteBudget& batch_journal_budget() {
  static ByteBudget* budget = new ByteBudget(kMaxJournalBytes);
  return *budget;
}

ByteBudget& undo_journal_budget() {
  static ByteBudget* budget = new ByteBudget(kMaxJournalBytes);
  return *budget;
}

void give_freed_memory_back() { ::malloc_trim(0); }

JournalReadingHold::JournalReadingHold(ByteBudget& budget, uint64_t bytes) : bytes_(bytes) {
  held_.emplace(budget, bytes);
}

JournalReadingHold::~JournalReadingHold() {
  if (bytes_ >= kTrimAfterBytes) give_freed_memory_back();
  held_.reset();
}

}  // namespace brindle
