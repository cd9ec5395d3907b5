#pragma once
#include "common/service_config.h"

namespace brindle {

// The whole program: start-up, the event loop on the main thread and the exit
// step; the process then ends with the loop's exit code. Never returns.
// `service` is where the program's services live; the installed program
// passes the compiled-in value.
[[noreturn]] void run(int argc, char** argv, const ServiceConfig& service = compiled_service_config());

}  // namespace brindle
