#pragma once
// The parts of a command host that the locale and language commands never
// use: a picker that is never opened and a taskbar that is never set.
#include <optional>
#include <string>

#include "lib/host.h"

namespace brindle::test {

struct NoPicker : FolderPicker {
  Result<std::optional<std::string>> pick_folder(const std::string&) override { return std::optional<std::string>(); }
};

struct NoTaskbar : Taskbar {
  Status set_progress(TaskbarProgressState, uint32_t) override { return ok_status(); }
};

}  // namespace brindle::test
