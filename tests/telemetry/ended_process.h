#pragma once
// A process that existed and has ended, for the tests of what telemetry does
// with an earlier session: its id and the identity it had.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process_identity.h"

namespace brindle::telemetry::testing {

inline ProcessIdentity ended_process() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const uint64_t id = identity_of(static_cast<uint32_t>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return ProcessIdentity{static_cast<uint32_t>(child), id};
}

}  // namespace brindle::telemetry::testing
