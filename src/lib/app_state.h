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

  // Shared so a blocking run can keep its own handle to the flag.
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);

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
