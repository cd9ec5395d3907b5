#pragma once
// The managed rename state: created once at start-up, shared by every rename
// command for the life of the process, never written to disk.
//
// Lock discipline: each map has its own lock, held only for a few map
// operations and never across a wait or file-system call, except that the
// scans lock may be held while check_authorized_root takes the roots lock
// (order: scans, then authorized_roots). plans is never taken under another
// AppState lock.
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/engine_env.h"
#include "engine/plan.h"
#include "engine/scan.h"
#include "update_support/task_guard.h"

namespace brindle {

struct AppState {
  // The I/O every command of this state runs on: the platform's own unless a
  // test puts wrappers in before the first command.
  EngineEnv env;

  // The one flag a rename or undo run reads between items. Shared so a
  // blocking run can keep its own handle to it.
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);

  // Raised by the quit and never lowered. A run reads only cancel_requested;
  // the quit reaches it there because nothing lowers that flag while this one
  // is raised (see request_quit and forget_cancel_before_run).
  std::atomic<bool> quitting{false};

  // The quit: every run, under way or about to start, stops at its next item.
  void request_quit() {
    quitting.store(true);
    cancel_requested->store(true);
  }

  // A new run's start forgets a cancel asked for before it, never the quit.
  // Both sides use sequentially consistent order, so the load below either
  // sees the quit's first store (and raises the flag again), or precedes it
  // in the single total order; then the store of false here precedes the
  // quit's store of true as well. Either way the flag stands raised once
  // both have returned.
  void forget_cancel_before_run() {
    cancel_requested->store(false);
    if (quitting.load()) cancel_requested->store(true);
  }

  // Root token -> the folder the user authorised; at most one entry.
  AuthorizedRoots authorized_roots;
  // Root token -> the last stored scan; every key is also a root's token.
  ScanTable scans;
  // Plan id -> (root token, plan); at most one plan per root token.
  PlanTable plans;

  // Moves by 1 on every rescan; a preview whose scan generation differs
  // from it afterwards is stale.
  std::atomic<uint64_t> scan_generation{0};
  TaskBusyFlag task_busy;
};

}  // namespace brindle
