#include "update_support/task_guard.h"

namespace brindle {
namespace {

struct InstallingHold {
  std::mutex mu;
  bool set = false;
};

InstallingHold& installing_hold() {
  static InstallingHold hold;
  return hold;
}

}  // namespace

Status begin_exclusive_task(TaskBusyFlag& flag) {
  {
    std::lock_guard hold_lock(installing_hold().mu);
    if (installing_hold().set) return err(kInstallingRefusal);
  }
  // A hold set right here also sets `busy`, so the task is refused below.
  std::lock_guard busy_lock(flag.mu);
  if (flag.busy) return err(kTaskBusyRefusal);
  flag.busy = true;
  return ok_status();
}

void end_exclusive_task(TaskBusyFlag& flag) {
  std::lock_guard busy_lock(flag.mu);
  flag.busy = false;
}

Status update_set_installing(bool value, TaskBusyFlag& flag) {
  std::lock_guard busy_lock(flag.mu);
  if (value) {
    // A hold already set keeps `busy` true, so this also refuses a second hold.
    if (flag.busy) return err(kInstallWhileBusyRefusal);
    std::lock_guard hold_lock(installing_hold().mu);
    installing_hold().set = true;
    flag.busy = true;
    return ok_status();
  }
  std::lock_guard hold_lock(installing_hold().mu);
  if (!installing_hold().set) return err(kNoHoldToRelease);
  installing_hold().set = false;
  flag.busy = false;
  return ok_status();
}

bool installing_hold_is_set() {
  std::lock_guard hold_lock(installing_hold().mu);
  return installing_hold().set;
}

Result<ExclusiveTask> ExclusiveTask::begin(TaskBusyFlag& flag) {
  if (Status s = begin_exclusive_task(flag); !s) return std::move(s).take_error();
  return ExclusiveTask(flag);
}

}  // namespace brindle
