/*
 * Spreads indexed tasks over short-lived threads and the caller, which all run the same loop. The
 * loop claims indexes from one atomic counter and checks them against a shared limit that failures
 * lower.
 */
#include "common/bounded_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace brindle {

unsigned default_pool_width() {
  // The library may report 0 when the count is unknown; the clamp turns that into 1.
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMaxPoolWidth);
}

void run_indexed(size_t count, unsigned width, const std::function<bool()>& stop,
                 const std::function<bool(size_t)>& task) {
  if (count == 0) return;
  std::atomic<size_t> next{0};
  // The lowest index whose task answered false; claims above it are skipped.
  std::atomic<size_t> limit{count};
  std::mutex failure_mu;
  std::exception_ptr failure;

  auto work = [&] {
    for (;;) {
      if (stop()) return;
      const size_t i = next.fetch_add(1);
      if (i >= count || i > limit.load()) return;
      bool go_on = false;
      try {
        go_on = task(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_mu);
        if (!failure) failure = std::current_exception();
        // Any later claim is above 0, so no further task starts.
        limit.store(0);
        return;
      }
      if (!go_on) {
        size_t seen = limit.load();
        // The limit only goes down: after failures at 7 and 3, a late one at 5 leaves 3. A failed
        // exchange reloads `seen`.
        while (i < seen && !limit.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };

  // One less than the width, because the caller works too.
  const size_t helpers = std::min<size_t>(std::clamp(width, 1u, kMaxPoolWidth), count) - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (size_t k = 0; k < helpers; ++k) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads already started share the rest
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brindle
