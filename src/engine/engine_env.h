#pragma once
// The I/O of the rename engine, passed in (as LevelDB passes its Env) rather
// than reached through process-wide state: the handle-based file layer and
// the system calls of the journal writer. A default-constructed environment
// is the platform's own, which the program uses; tests pass wrappers that
// inject faults, end the process at a chosen step or model a power cut.
#include "common/bounded_pool.h"
#include "engine/store/journal_file.h"
#include "platform/file_ops.h"

namespace brindle {

// Both pointers are never null; what they point to outlives every run that
// uses the environment.
struct EngineEnv {
  FileOps* files = &native_file_ops();
  JournalIo* journal_io = &default_journal_io();
  // How many files the read-only checks (the batch analysis, the run's
  // all-or-nothing check) read and hash at once; 0 means one per core
  // (default_pool_width). 1 checks file after file.
  unsigned probe_threads = 0;

  unsigned probe_width() const { return probe_threads == 0 ? default_pool_width() : probe_threads; }

  // Journal options for a writer of this environment.
  JournalOptions journal_options() const { return JournalOptions{journal_io, {}}; }
};

}  // namespace brindle
