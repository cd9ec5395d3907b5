#pragma once
// What the journal readers of the whole process may hold in memory at once.
//
// Two budgets of one journal of the largest size each: the history scan's
// readings of batch journals draw from one, and every reading of a batch's
// undo journal (the scan's, the start's, the analysis's) from the other. A
// reader holds at most one draw of each and takes the batch journal's first
// (a batch's undo journals are read while its records are kept), so no
// reader waits on another that waits on it: two budgets, not one, because a
// second draw from the same budget by a holder could wait for itself.
#include <cstdint>
#include <optional>

#include "common/byte_budget.h"

namespace brindle {

ByteBudget& batch_journal_budget();
ByteBudget& undo_journal_budget();

// A reading's draw of `bytes` from `budget`, held for the holder's lifetime.
// A reading of kTrimAfterBytes or more gives what the process has freed back
// to the system before it gives its bytes back to the budget: every thread's
// heap keeps what its own reading freed, so without it the process would keep
// about one journal's worth per reading thread, and a following reader would
// add its own on top.
class JournalReadingHold {
 public:
  static constexpr uint64_t kTrimAfterBytes = uint64_t{32} << 20;

  JournalReadingHold(ByteBudget& budget, uint64_t bytes);
  ~JournalReadingHold();
  JournalReadingHold(const JournalReadingHold&) = delete;
  JournalReadingHold& operator=(const JournalReadingHold&) = delete;

 private:
  std::optional<ByteBudget::Held> held_;
  uint64_t bytes_;
};

// Gives the memory every thread's heap has freed back to the system.
void give_freed_memory_back();

}  // namespace brindle
