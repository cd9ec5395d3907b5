#pragma once
// What the readings of journals may hold in memory at once.
//
// Two budgets of one journal of the largest size each: every reading of a
// batch journal (the history scan's, the start's, the analysis's for the
// detail, the recovery and the undo) draws from one, and every reading of a
// batch's undo journal (the scan's, the start's, the analysis's) from the
// other. The history import draws from neither. A reading
// draws once its file is open, the size it finds there at most the bound,
// and holds the draw while it keeps what it built of the file. A reader
// holds at most one draw of each and takes the batch journal's first (a
// batch's undo journals are read while its Begins are kept), so no reader
// waits on another that waits on it: two budgets, not one, because a second
// draw from the same budget by a holder could wait for itself.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "common/byte_budget.h"
#include "common/result.h"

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

// What a reading of a journal of `size` bytes draws: its size, at most the
// bound (a file above it is refused unread).
uint64_t reading_charge(uint64_t size);

// JournalVisit::opened for a reading whose draw `held` takes from `budget`
// once the file is open, charged with what the open file holds.
std::function<Status(const struct stat&)> draw_when_opened(ByteBudget& budget,
                                                           std::optional<JournalReadingHold>& held);

// Gives the memory every thread's heap has freed back to the system.
void give_freed_memory_back();

// For the end of a task whose thread held a reading of kTrimAfterBytes or
// more: once its answer is handed on and let go, gives what was freed back
// (what the reading built often outlives the reading, in the answer being
// made of it). Does nothing on a thread that held no such reading since its
// last call.
void give_back_after_large_reading();

}  // namespace brindle
