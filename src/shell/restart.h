#pragma once
// Starts a fresh copy of this program for the page's restart.
#include <string>
#include <vector>

#include "common/result.h"

namespace brindle {

// The program file at the path this process was started from. `exe_link` is
// this process's /proc/<pid>/exe. When that file was replaced meanwhile (an
// update renames a new file over it), the link names the running, unlinked
// image as "<path> (deleted)"; the path then holds the new program, which is
// the one a restart must start.
Result<std::string> program_path(const std::string& exe_link = "/proc/self/exe");

// Starts `program` (empty: the one at program_path()) with `args` (without
// the program name) in `cwd`, detached (see spawn_detached), to take this
// process's place: it gets this process's identity in kRestartedFromEnv, so
// that it waits until this process has released the instance lock or ended
// before it claims the instance. Succeeds once the new process runs the
// program; an error means nothing was started.
Status start_detached_copy(const std::vector<std::string>& args, const std::string& cwd,
                           const std::string& program = {});

}  // namespace brindle
