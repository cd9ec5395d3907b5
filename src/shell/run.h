#pragma once
#include <optional>
#include <string>

#include "common/service_config.h"

namespace brindle {

// What a build of the program carries besides the compiled-in context. The
// installed program uses the defaults alone; only test-only executables set
// the optional members.
struct RunSettings {
  // Where the program's services live.
  ServiceConfig service = compiled_service_config();
  // Replaces the build setting's update key (Base64 of a minisign public key).
  std::optional<std::string> updater_pubkey;
  // Replaces the program's version (a test build that plays the next release).
  std::optional<std::string> version;
};

// The whole program: start-up, the event loop on the main thread and the exit
// step; the process then ends with the loop's exit code. Never returns.
[[noreturn]] void run(int argc, char** argv, const RunSettings& settings = RunSettings{});

}  // namespace brindle
