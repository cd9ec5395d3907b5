#include "lib/app_state.h"

#include <gtest/gtest.h>

#include <memory>

namespace brindle {
namespace {

// The order of the quit and a run's start, one side after the other: a run
// reads only cancel_requested, so the quit must leave that flag raised
// whichever came first. (The interleavings are QuitRightAfterDispatch's.)
TEST(AppStateQuit, TheQuitRaisesTheFlagARunReadsWhicheverSideComesFirst) {
  {
    SCOPED_TRACE("quit while a run is under way");
    AppState state;
    const std::shared_ptr<std::atomic<bool>> run_reads = state.cancel_requested;
    state.forget_cancel_before_run();
    state.request_quit();
    EXPECT_TRUE(run_reads->load());
  }
  {
    SCOPED_TRACE("a run starts after the quit");
    AppState state;
    state.request_quit();
    state.forget_cancel_before_run();
    EXPECT_TRUE(state.cancel_requested->load());
    state.forget_cancel_before_run();
    EXPECT_TRUE(state.cancel_requested->load()) << "a second run lowered it";
  }
  {
    SCOPED_TRACE("a cancel asked for before a run, no quit");
    AppState state;
    state.cancel_requested->store(true);
    state.forget_cancel_before_run();
    EXPECT_FALSE(state.cancel_requested->load());
    EXPECT_FALSE(state.quitting.load());
  }
}

}  // namespace
}  // namespace brindle
