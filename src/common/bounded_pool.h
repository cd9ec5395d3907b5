#pragma once
// Runs one task per index on a few threads that live only for the call: the
// engine's way of reading and hashing many files at once without a pool that
// outlives the command (a quit never waits on threads it cannot see).
//
// Guarantees of run_indexed:
//  - At most `width` threads run tasks at once, the calling thread among
//    them; every thread started is joined before the call returns, also when
//    a task throws (the first exception is rethrown after the join).
//  - Indexes are claimed in increasing order, each by exactly one thread.
//    Whatever a task writes into a slot of its own index is visible to the
//    caller after the return, with no lock.
//  - No index is claimed once `stop()` answers true, nor any index above one
//    whose task answered false: a caller that keeps the first failure in
//    index order wastes no work past it. A task that has started always runs
//    to its end; nothing interrupts it.
//  - When the system refuses to start a thread, the call goes on with the
//    threads it has (at worst the calling thread alone).
// Not guaranteed: which thread runs which index, or the order in which
// tasks finish.
#include <cstddef>
#include <functional>

namespace brindle {

// The most threads one call ever uses, whatever the machine has.
inline constexpr unsigned kMaxPoolWidth = 16;

// One thread per core the system reports, at least 1 and at most kMaxPoolWidth.
unsigned default_pool_width();

// `task(i)` answers true to go on, false when no index above i needs a run.
void run_indexed(size_t count, unsigned width, const std::function<bool()>& stop,
                 const std::function<bool(size_t)>& task);

}  // namespace brindle
