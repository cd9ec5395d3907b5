#pragma once
// The I/O of the rename engine, passed in (as LevelDB passes its Env) rather
// than reached through process-wide state: the handle-based file layer and
// the system calls of the journal writer. A default-constructed environment
// is the platform's own, which the program uses; tests pass wrappers that
// inject faults, end the process at a chosen step or model a power cut.
#include <functional>

#include "common/bounded_pool.h"
#include "engine/store/journal_file.h"
#include "platform/file_ops.h"
#include "platform/rotational_disk.h"

namespace brindle {

// Both pointers are never null; what they point to outlives every run that
// uses the environment.
struct EngineEnv {
  FileOps* files = &native_file_ops();
  JournalIo* journal_io = &default_journal_io();
  // How many files the read-only checks (the batch analysis, the run's
  // all-or-nothing check) read and hash at once; 0 lets the folder decide
  // (probe_width). 1 checks file after file.
  unsigned probe_threads = 0;
  // Whether the folder lies on a disk that reports itself rotational. Never
  // empty; tests put in their own answer.
  std::function<bool(const DirHandle&)> on_rotational_disk = folder_on_rotational_disk;

  // The width for the files of `folder`: probe_threads when set, else one
  // file at a time on a rotational disk (parallel readers make its heads
  // seek between files) and one per core elsewhere (default_pool_width).
  unsigned probe_width(const DirHandle& folder) const {
    if (probe_threads != 0) return probe_threads;
    return on_rotational_disk(folder) ? 1 : default_pool_width();
  }

  // Journal options for a writer of this environment.
  JournalOptions journal_options() const { return JournalOptions{journal_io, {}}; }
};

}  // namespace brindle
