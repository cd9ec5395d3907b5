#pragma once
// Alternate signal stacks, so that a handler for a crash still runs on a
// thread that has overflowed its own stack.

namespace brindle {

// Gives the calling thread an alternate signal stack (64 KiB or the system's
// minimum, whichever is larger, with an inaccessible guard page below it),
// released when the thread ends. Call it on the main thread at start and
// first thing on every thread the program starts whose crash should leave a
// marker. Keeps a stack the thread already has (the sanitizers install their
// own); a failure leaves the thread without one, silently. Later calls on the
// same thread do nothing.
void install_crash_signal_stack();

}  // namespace brindle
