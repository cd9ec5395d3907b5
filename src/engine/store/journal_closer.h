#pragma once
// Closes a batch journal when the scope that writes it ends, on every way out
// of a run (an early return on a failed append included): neither the file
// nor its history database connection outlives the run that opened them.
#include "engine/store/journal_file.h"

namespace brindle {

class JournalCloser {
 public:
  explicit JournalCloser(JournalWriter& writer) : writer_(writer) {}
  ~JournalCloser() { close_batch_journal(writer_); }
  JournalCloser(const JournalCloser&) = delete;
  JournalCloser& operator=(const JournalCloser&) = delete;

 private:
  JournalWriter& writer_;
};

}  // namespace brindle
