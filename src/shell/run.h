#pragma once

namespace brindle {

// The whole program: start-up, the event loop on the main thread and the exit
// step; the process then ends with the loop's exit code. Never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace brindle
