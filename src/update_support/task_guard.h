#pragma once
// The task guard and the installing hold.
//
// Invariants:
//  - At most one rename task is between begin_exclusive_task and
//    end_exclusive_task at any time.
//  - Whenever the installing hold is set, the task-busy flag is set too; both
//    are set and cleared together by update_set_installing.
//  - Lock order: the task-busy flag before the installing hold. Only
//    update_set_installing holds both; begin_exclusive_task never does.
#include <mutex>

#include "common/result.h"

namespace brindle {

inline constexpr const char* kInstallingRefusal = "应用正在安装更新并即将重启，已停止新任务";
inline constexpr const char* kTaskBusyRefusal = "已有任务在执行中";
inline constexpr const char* kInstallWhileBusyRefusal = "已有任务在执行中，不能开始安装更新";
inline constexpr const char* kNoHoldToRelease = "无安装占有，不能释放";

// The task-busy flag of AppState: a boolean under its own lock, never a lock
// held for the task's duration.
struct TaskBusyFlag {
  std::mutex mu;
  bool busy = false;
};

Status begin_exclusive_task(TaskBusyFlag& flag);
void end_exclusive_task(TaskBusyFlag& flag);

// Sets (true) or releases (false) the installing hold.
Status update_set_installing(bool value, TaskBusyFlag& flag);

// A copy of the installing hold, read under its lock (the exit step sends it
// to telemetry).
bool installing_hold_is_set();

// Holds the guard from a successful begin until the scope ends, on every way
// out of a task.
class ExclusiveTask {
 public:
  // Error: the refusal text of begin_exclusive_task.
  static Result<ExclusiveTask> begin(TaskBusyFlag& flag);
  ExclusiveTask(ExclusiveTask&& o) noexcept : flag_(o.flag_) { o.flag_ = nullptr; }
  ExclusiveTask& operator=(ExclusiveTask&&) = delete;
  ExclusiveTask(const ExclusiveTask&) = delete;
  ~ExclusiveTask() {
    if (flag_ != nullptr) end_exclusive_task(*flag_);
  }

 private:
  explicit ExclusiveTask(TaskBusyFlag& flag) : flag_(&flag) {}
  TaskBusyFlag* flag_;
};

}  // namespace brindle
