#pragma once
// Starts a fresh copy of this program for the page's restart.
#include <string>
#include <vector>

#include "common/result.h"

namespace brindle {

// Starts /proc/self/exe with `args` (without the program name) in `cwd`, in a
// session of its own, detached from this process. The new process inherits
// only standard input, output and error: descriptors the web engine opened
// without close-on-exec (its DevTools listener, for one) must not outlive
// this process inside the new one.
Status start_detached_copy(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace brindle
