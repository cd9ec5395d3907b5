// Session bookkeeping on real files with a clock the test drives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_folder.h"
#include "telemetry/file_store.h"
#include "telemetry/session.h"
#include "telemetry/worker.h"
#include "test_clock.h"

namespace brindle::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brindle::testing::TempFolder;
using testing::ManualClock;

class Session : public ::testing::Test {
 protected:
  // Each test begins with a session already started and telemetry on, so one start event is in the
  // queue and on disk before the body runs. If the start fails, the assertion keeps the body from
  // running.
  void SetUp() override {
    w.base_dir = base.path();
    w.version = "1.0.6";
    w.clock = &clock;
    w.enabled = true;
    ASSERT_TRUE(start_session(w).ok());
  }
  std::string queue_file() const { return read_small_file(w.session_dir, kQueueFileName, 1 << 22).value(); }
  std::vector<Event> queue_on_disk() const { return parse_event_list(queue_file()).value(); }
  // The first `value()` unwraps the read result and the second the optional inside it, so a test
  // calling this needs a snapshot on disk.
  SessionSnapshot snapshot_on_disk() const { return read_session_snapshot(w.session_dir).value().value(); }

  TempFolder base;
  // Declared before `w`, which keeps a pointer to it, so the clock is destroyed after the worker
  // state.
  ManualClock clock;
  WorkerState w;
};

TEST_F(Session, StartWritesTheFirstEventAndSnapshot) {
  auto q = queue_on_disk();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].event, EventName::kSessionStart);
  EXPECT_EQ(q[0].os, "linux");
  EXPECT_EQ(q[0].session_id, w.session_id);
  EXPECT_EQ(w.session_dir.path(), base.path() / "states" / w.session_id);
  SessionSnapshot s = snapshot_on_disk();
  // A running session is marked not clean from the start. If the process dies without a further
  // write, the file already says so.
  EXPECT_FALSE(s.clean);
  EXPECT_EQ(s.last_ts, 1'700'000'000'000u);
  EXPECT_EQ(s.pid, static_cast<uint32_t>(::getpid()));
}

TEST_F(Session, QueueKeepsTheNewest200) {
  // With the start event this makes 206 events, so the six oldest are dropped.
  for (int i = 0; i < 205; ++i) ASSERT_TRUE(enqueue_event(w, new_event(w, EventName::kFeature)).ok());
  auto q = queue_on_disk();
  ASSERT_EQ(q.size(), 200u);
  EXPECT_EQ(q.back().event_id, w.queue.back().event_id);
  EXPECT_EQ(q, w.queue);

  // Switched off: nothing is queued and nothing written.
  w.enabled = false;
  const std::string before = queue_file();
  ASSERT_TRUE(enqueue_event(w, new_event(w, EventName::kError)).ok());
  EXPECT_EQ(w.queue.size(), 200u);
  EXPECT_EQ(queue_file(), before);
}

TEST_F(Session, QueueByteLimitIsInclusive) {
  w.queue.clear();
  for (int i = 0; i < 3; ++i) w.queue.push_back(new_event(w, EventName::kFeature));
  Event big = new_event(w, EventName::kFeature);
  auto with = w.queue;
  with.push_back(big);
  const size_t base_size = event_list_to_json(with).size();
  // Each added 'v' lengthens the JSON by exactly one byte, because the letter needs no escaping.
  // The four events together therefore come to exactly `kQueueMaxBytes`.
  big.version.append(kQueueMaxBytes - base_size, 'v');
  // Works on a copy so that `w` still holds its three small events for the second half.
  auto exact = w;
  ASSERT_TRUE(enqueue_event(exact, big).ok());
  EXPECT_EQ(exact.queue.size(), 4u);
  EXPECT_EQ(read_small_file(exact.session_dir, kQueueFileName, 1 << 22)->size(), kQueueMaxBytes);

  big.version.push_back('v');
  // Four events would now be one byte too long. The oldest goes, leaving two small events and the
  // big one, so the new event is kept at the cost of old ones.
  ASSERT_TRUE(enqueue_event(w, big).ok());
  EXPECT_EQ(w.queue.size(), 3u) << "one byte over drops the oldest";
  EXPECT_EQ(w.queue.back().version.size(), big.version.size());
}

TEST_F(Session, PruneRemovesUpToTheLimitAndWritesEmptyAsBrackets) {
  w.queue.clear();
  for (uint64_t ts : {10, 20, 30}) {
    Event e = new_event(w, EventName::kFeature);
    e.ts = ts;
    w.queue.push_back(e);
  }
  // The limit itself is included: pruning at 20 removes 10 and 20 and leaves 30.
  ASSERT_TRUE(prune_queue(w, 20).ok());
  ASSERT_EQ(queue_on_disk().size(), 1u);
  EXPECT_EQ(queue_on_disk()[0].ts, 30u);
  ASSERT_TRUE(prune_queue(w, 30).ok());
  EXPECT_EQ(queue_file(), "[]");
}

TEST_F(Session, ClockBeforeEpochAndDiscardLimit) {
  w.discard_before_ms = 5000;
  clock.set_wall(-10);
  // Neither a clock before the epoch nor one behind the discard limit may give a timestamp that
  // pruning would remove at once. The time is raised to one above the limit, here 5000 + 1.
  EXPECT_EQ(new_event(w, EventName::kFeature).ts, 5001u);
  const SessionSnapshot before = snapshot_on_disk();
  auto st = write_snapshot(w);
  EXPECT_EQ(st.error(), "telemetry: clock before epoch: second time provided was later than self");
  EXPECT_EQ(snapshot_on_disk(), before);
  const std::string old_id = w.session_id;
  // The start fails at the clock, but only after the state has moved on to a new id and a new
  // folder. A caller cannot assume that a failed start left the old session in place.
  auto started = start_session(w);
  EXPECT_EQ(started.error(), "telemetry: clock before epoch: second time provided was later than self");
  EXPECT_NE(w.session_id, old_id);
  EXPECT_TRUE(fs::is_directory(w.session_dir.path()));

  clock.set_wall(1000);
  w.discard_before_ms = 1'000'000;
  EXPECT_EQ(new_event(w, EventName::kFeature).ts, 1'000'001u);
}

TEST_F(Session, DurationsAreCappedAndOrdered) {
  clock.advance(1h);
  Durations d = current_durations(w);
  EXPECT_EQ(d.runtime_ms, 3'600'000u);
  // Still 0 after an hour, because visible time counts only from a reported change to visible.
  EXPECT_EQ(d.visible_ms, 0u);
  handle_visibility(w, true);
  handle_foreground(w, true);
  clock.advance(10s);
  handle_foreground(w, true);  // no change: keeps counting from the first
  clock.advance(5s);
  d = current_durations(w);
  EXPECT_EQ(d.visible_ms, 15'000u);
  EXPECT_EQ(d.foreground_ms, 15'000u);
  // Hiding ends the count at 10 s + 5 s, so the eight days that follow add to the runtime alone,
  // which then stops at the cap.
  handle_visibility(w, false);
  clock.advance(8 * 24h);
  d = current_durations(w);
  EXPECT_EQ(d.runtime_ms, kDurationCapMs);
  EXPECT_EQ(d.visible_ms, 15'000u);
}

TEST_F(Session, BatchesAndRemoval) {
  // Together with the start event the queue holds 25.
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(enqueue_event(w, new_event(w, EventName::kFeature)).ok());
  auto batch = take_upload_batch(w.queue);
  // A batch takes at most 20 events from the front and leaves the queue as it is. Events go only
  // once `remove_sent_events` is given their ids.
  ASSERT_EQ(batch.size(), 20u);
  EXPECT_EQ(w.queue.size(), 25u);
  EXPECT_EQ(batch[0], w.queue[0]);
  // With the file gone, its reappearance shows whether a call wrote the queue.
  fs::remove(w.session_dir.path() / "queue.json");
  ASSERT_TRUE(remove_sent_events(w, {}).ok());
  EXPECT_FALSE(fs::exists(w.session_dir.path() / "queue.json")) << "an empty id list writes nothing";
  // An id that matches nothing still rewrites the file, with all 25 events.
  ASSERT_TRUE(remove_sent_events(w, {"no-such-id"}).ok());
  EXPECT_EQ(queue_on_disk().size(), 25u);
  ASSERT_TRUE(remove_sent_events(w, collect_event_ids(batch)).ok());
  EXPECT_EQ(queue_on_disk().size(), 5u);
}

TEST_F(Session, FoldersSwappedForLinksAreNeverWrittenThrough) {
  TempFolder outside;
  // Has the same name as a real session file, so a write through the link would overwrite it and
  // be noticed.
  outside.write("snapshot.json", "the user's");
  const fs::path dir = w.session_dir.path();
  fs::rename(dir, base / "moved");
  fs::create_directory_symlink(outside.path(), dir);
  ASSERT_TRUE(enqueue_event(w, new_event(w, EventName::kFeature)).ok());
  ASSERT_TRUE(write_snapshot(w).ok());
  // The writes reach the folder that was made, wherever it is now.
  EXPECT_EQ(parse_event_list(base.read("moved/queue.json")).value().size(), 2u);
  EXPECT_EQ(parse_session_snapshot(base.read("moved/snapshot.json")).value().session_id, w.session_id);

  // A new session never makes its folder below a linked "states".
  fs::rename(base / "states", base / "states-moved");
  fs::create_directory_symlink(outside.path(), base / "states");
  auto started = start_session(w);
  EXPECT_EQ(started.error().rfind("telemetry: create session dir failed: ", 0), 0u) << started.error();
  EXPECT_EQ(outside.read("snapshot.json"), "the user's");
  // The count shows that the refused start added no folder or file there either.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
}

TEST_F(Session, WhileOffEverySnapshotSaysClean) {
  w.enabled = false;
  handle_visibility(w, true);
  // The start wrote a snapshot that was not clean, so this also shows that the visibility change
  // rewrote the file while telemetry was off.
  EXPECT_TRUE(snapshot_on_disk().clean);
  EXPECT_EQ(queue_on_disk().size(), 1u) << "no window event while off";
}

}  // namespace
}  // namespace brindle::telemetry
