#pragma once
// Starts another program on behalf of the page (the opener) or of the program
// itself (restart), detached from this process.
#include <string>
#include <vector>

#include "common/result.h"

namespace brindle {

// Starts `program` with `args` (without the program name), in `cwd` unless it
// is empty, in a session of its own and reparented to init, so that it never
// becomes a zombie of this process and outlives it. A `program` without a
// slash is looked up in PATH.
//
// The new program sees only standard input, output and error of this process
// (the web engine opens descriptors without close-on-exec, its DevTools
// listener for one), every signal at its default action and none blocked.
//
// It gets this process's environment, with each "NAME=value" of `env` added
// in place of any variable of that name.
//
// Returns only after the new program's image has replaced the child, or with
// the error that its exec failed with: the child reports that errno over a
// close-on-exec pipe, so end of file means the program started.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = {},
                      const std::vector<std::string>& env = {});

}  // namespace brindle
