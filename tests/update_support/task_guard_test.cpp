/*
 * Checks the rule that a running task and an update installation exclude each other. A task marks
 * a TaskBusyFlag as busy, and the installing hold sets the same flag plus a process-wide mark. The
 * first test walks through sequences of the four operations against a small model, the second
 * checks that the scoped ExclusiveTask lets go, and the last two race threads for the flag. The
 * hold outlives any one flag, so each test has to release it.
 */
#include "update_support/task_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brindle {
namespace {

enum class Op { kBegin, kEnd, kHold, kRelease };

struct Step {
  Op op;
  const char* error;  // nullptr: succeeds
};

// The installing hold is process-wide: every case must end with it released.
TEST(TaskGuard, TransitionsAndTexts) {
  // Written out here, not taken from the constants, so a change to the wording shows up as a
  // failure.
  const char* kInstalling = "应用正在安装更新并即将重启，已停止新任务";
  const char* kBusy = "已有任务在执行中";
  const char* kHoldBusy = "已有任务在执行中，不能开始安装更新";
  const char* kNoHold = "无安装占有，不能释放";
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"task then idle again", {{Op::kBegin, nullptr}, {Op::kEnd, nullptr}, {Op::kBegin, nullptr}, {Op::kEnd, nullptr}}},
      {"second task refused", {{Op::kBegin, nullptr}, {Op::kBegin, kBusy}, {Op::kEnd, nullptr}, {Op::kBegin, nullptr}, {Op::kEnd, nullptr}}},
      {"hold refused while a task runs", {{Op::kBegin, nullptr}, {Op::kHold, kHoldBusy}, {Op::kRelease, kNoHold}, {Op::kEnd, nullptr}}},
      {"task refused while installing", {{Op::kHold, nullptr}, {Op::kBegin, kInstalling}, {Op::kRelease, nullptr}, {Op::kBegin, nullptr}, {Op::kEnd, nullptr}}},
      {"second hold refused, one release", {{Op::kHold, nullptr}, {Op::kHold, kHoldBusy}, {Op::kRelease, nullptr}, {Op::kRelease, kNoHold}}},
      {"release without hold", {{Op::kRelease, kNoHold}, {Op::kBegin, nullptr}, {Op::kEnd, nullptr}}},
      {"end does not look at the flag", {{Op::kEnd, nullptr}, {Op::kEnd, nullptr}, {Op::kHold, nullptr}, {Op::kRelease, nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskBusyFlag flag;
    // Changed only when a step is expected to succeed, so the checks after a refused step also
    // prove that it changed nothing.
    bool busy = false, installing = false;  // the model the real flags must follow
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      Status st;
      switch (s.op) {
        case Op::kBegin: st = begin_exclusive_task(flag); break;
        // Ending returns no status, so st keeps its initial value, which has to count as success.
        case Op::kEnd: end_exclusive_task(flag); break;
        case Op::kHold: st = update_set_installing(true, flag); break;
        case Op::kRelease: st = update_set_installing(false, flag); break;
      }
      if (s.error != nullptr) {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), s.error);
      } else {
        ASSERT_TRUE(st.ok()) << st.error();
        switch (s.op) {
          case Op::kBegin: busy = true; break;
          case Op::kEnd: busy = false; break;
          case Op::kHold: busy = installing = true; break;
          case Op::kRelease: busy = installing = false; break;
        }
      }
      {
        std::lock_guard lock(flag.mu);
        EXPECT_EQ(flag.busy, busy);
      }
      EXPECT_EQ(installing_hold_is_set(), installing);
    }
    // Stops the test at once, since a leftover hold would make the following cases fail for the
    // wrong reason.
    ASSERT_FALSE(installing_hold_is_set());
  }
}

TEST(TaskGuard, ScopeReleasesOnEveryWayOut) {
  TaskBusyFlag flag;
  {
    auto t = ExclusiveTask::begin(flag);
    ASSERT_TRUE(t.ok());
    // The moved-from guard must no longer own the flag, and the new one must keep it, so a further
    // begin is still refused.
    auto moved = std::move(*t);
    EXPECT_EQ(ExclusiveTask::begin(flag).error(), kTaskBusyRefusal);
  }
  EXPECT_TRUE(ExclusiveTask::begin(flag).ok());  // released, and released again at once
  try {
    auto t = ExclusiveTask::begin(flag);
    ASSERT_TRUE(t.ok());
    throw std::runtime_error("task failed half-way");
  } catch (const std::runtime_error&) {
  }
  std::lock_guard lock(flag.mu);
  EXPECT_FALSE(flag.busy);
}

TEST(TaskGuard, ExactlyOneConcurrentBeginWins) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 50; ++round) {
    TaskBusyFlag flag;
    std::atomic<int> winners{0}, busy_refusals{0};
    // The first barrier lines the threads up for the race. The second keeps the winner's guard
    // alive until all have tried; otherwise a late thread could win after the release and the
    // count would exceed one.
    std::barrier start(kThreads), attempted(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto t = ExclusiveTask::begin(flag);
        if (t.ok()) {
          ++winners;
        } else if (t.error() == kTaskBusyRefusal) {
          ++busy_refusals;
        }
        // Hold the guard until every thread has tried.
        attempted.arrive_and_wait();
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners.load(), 1);
    ASSERT_EQ(busy_refusals.load(), kThreads - 1);
    std::lock_guard lock(flag.mu);
    ASSERT_FALSE(flag.busy);
  }
}

TEST(TaskGuard, HoldAndTaskNeverBothActive) {
  for (int round = 0; round < 200; ++round) {
    TaskBusyFlag flag;
    std::barrier start(2);
    // Kept outside the thread so that a task that won still holds the flag while the hold is tried
    // and the results are compared.
    std::optional<Result<ExclusiveTask>> task;
    Status hold;
    std::thread a([&] {
      start.arrive_and_wait();
      task.emplace(ExclusiveTask::begin(flag));
    });
    std::thread b([&] {
      start.arrive_and_wait();
      hold = update_set_installing(true, flag);
    });
    a.join();
    b.join();
    ASSERT_NE(task->ok(), hold.ok()) << "exactly one of the task and the hold wins";
    EXPECT_EQ(installing_hold_is_set(), hold.ok());
    if (hold.ok()) {
      const std::string& e = task->error();
      EXPECT_TRUE(e == kInstallingRefusal || e == kTaskBusyRefusal) << e;
      // Released in each round that won it, because the hold is process-wide and would block the
      // next round's new flag.
      ASSERT_TRUE(update_set_installing(false, flag).ok());
    } else {
      EXPECT_EQ(hold.error(), kInstallWhileBusyRefusal);
    }
    // Ends the task, if it won, before the flag is read as idle.
    task.reset();
    std::lock_guard lock(flag.mu);
    ASSERT_FALSE(flag.busy);
  }
}

}  // namespace
}  // namespace brindle
