// Cost of 2,000 telemetry_record calls handled by the worker until each is
// durable in the session's queue file, against the floor: 2,000 atomic
// writes (temporary file, fsync, rename) of the same final queue bytes.
// Prints telemetry_record_ratio=<worker time / floor time>.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>

#include "ratio_main.h"
#include "telemetry/commands.h"
#include "telemetry/file_store.h"
#include "telemetry/handle.h"
#include "telemetry/startup.h"

namespace brindle::telemetry {
namespace {

using namespace std::chrono_literals;

constexpr int kRecords = 2000;

// The queue file the last worker run left, for the floor to write.
std::string g_final_queue;

std::filesystem::path make_temp_dir() {
  char tmpl[] = "/tmp/brindle-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

void stop_worker(TelemetryState& state) {
  auto h = state.handle;
  run_exit_step(state, false, 5s);
  while (h->sender.try_send(VisibilityCmd{true}) != PostOutcome::kClosed) std::this_thread::sleep_for(1ms);
}

void BM_TelemetryRecord(benchmark::State& bench) {
  for (auto _ : bench) {
    bench.PauseTiming();
    const auto dir = make_temp_dir();
    TelemetryConfig config;
    config.base_dir = dir;
    config.version = "1.0.6";  // no upload origin: nothing leaves the machine
    auto h = init_telemetry(config);
    if (!h) {
      bench.SkipWithError(h.error().c_str());
      return;
    }
    TelemetryState state;
    state.handle = *h;
    send_visibility_change(state, true);
    // The worker has taken the first pass once this answers.
    (void)send_update_intent_and_wait(**h, false);
    bench.ResumeTiming();
    for (int i = 0; i < kRecords; ++i) {
      // What telemetry_record posts; a full channel is waited out here so
      // that every call counts.
      RecordCmd cmd{"rename", std::string("success"), static_cast<uint64_t>(i), 1u};
      while ((*h)->sender.try_send(cmd) == PostOutcome::kFull) std::this_thread::yield();
    }
    // Handled in order: once this answers, every record before it is on disk.
    std::optional<ReplyReceiver<Status>> rx;
    for (;;) {
      auto [tx, receiver] = make_reply_channel<Status>();
      if ((*h)->sender.try_send(SetUpdateIntentCmd{false, std::move(tx)}) == PostOutcome::kAccepted) {
        rx.emplace(std::move(receiver));
        break;
      }
      std::this_thread::yield();
    }
    auto done = rx->recv_until(std::chrono::steady_clock::now() + 120s);
    bench.PauseTiming();
    if (!done || !done->ok()) {
      bench.SkipWithError("the worker did not confirm the records");
      return;
    }
    auto sessions = list_session_dirs(dir);
    if (sessions.size() == 1) g_final_queue = read_small_file(sessions[0] / "queue.json", 4u << 20).value();
    stop_worker(state);
    std::filesystem::remove_all(dir);
    bench.ResumeTiming();
  }
}

void BM_AtomicWriteFloor(benchmark::State& bench) {
  if (g_final_queue.empty()) {
    bench.SkipWithError("the worker run left no queue");
    return;
  }
  for (auto _ : bench) {
    bench.PauseTiming();
    const auto dir = make_temp_dir();
    bench.ResumeTiming();
    for (int i = 0; i < kRecords; ++i) {
      if (!write_file_atomic(dir / "queue.json", g_final_queue)) {
        bench.SkipWithError("atomic write failed");
        return;
      }
    }
    bench.PauseTiming();
    std::filesystem::remove_all(dir);
    bench.ResumeTiming();
  }
}

BENCHMARK(BM_TelemetryRecord)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtomicWriteFloor)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindle::telemetry

int main(int argc, char** argv) {
  return brindle::bench::run_ratio_main(argc, argv, "BM_TelemetryRecord", "BM_AtomicWriteFloor",
                                        "telemetry_record_ratio");
}
