/*
 * Limits how many journal bytes are being read at once, with one budget for batch journals and
 * another for undo journals, and returns freed heap to the system after large readings. A
 * JournalReadingHold draws its bytes when made and gives them up when destroyed.
 */
#include "engine/reading_budget.h"

#include <malloc.h>

#include <algorithm>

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

// Capped at the full size of a budget, so a larger file asks for all of it and no more.
uint64_t reading_charge(uint64_t size) { return std::min(size, kMaxJournalBytes); }

std::function<Status(const struct stat&)> draw_when_opened(ByteBudget& budget,
                                                           std::optional<JournalReadingHold>& held) {
  // Both are captured by reference and have to outlive the returned function.
  return [&budget, &held](const struct stat& st) {
    held.emplace(budget, reading_charge(static_cast<uint64_t>(st.st_size)));
    return ok_status();
  };
}

void give_freed_memory_back() { ::malloc_trim(0); }

JournalReadingHold::JournalReadingHold(ByteBudget& budget, uint64_t bytes) : bytes_(bytes) {
  held_.emplace(budget, bytes);
}

namespace {

thread_local bool held_large_reading = false;

}  // namespace

void give_back_after_large_reading() {
  if (!held_large_reading) return;
  held_large_reading = false;
  give_freed_memory_back();
}

JournalReadingHold::~JournalReadingHold() {
  // Memory is trimmed before the bytes are released to other readers. The flag, kept per thread,
  // lets give_back_after_large_reading trim once more for what is freed after this hold ends.
  if (bytes_ >= kTrimAfterBytes) {
    give_freed_memory_back();
    held_large_reading = true;
  }
  held_.reset();
}

}  // namespace brindle
