#pragma once
// The toolbox commands of the dispatcher's table. The lambdas capture the
// program's one ToolboxState and service setting, which outlive the dispatcher.
#include <vector>

#include "common/service_config.h"
#include "lib/dispatcher.h"
#include "toolbox/online_request.h"
#include "toolbox/toolbox_state.h"

namespace brindle {

// toolbox_online_request, toolbox_save_output, toolbox_save_outputs (async)
// and toolbox_online_cancel (sync).
std::vector<CommandEntry> toolbox_command_entries(ToolboxState& state, const ServiceConfig& service,
                                                  OnlineRequestTimings timings = {});

}  // namespace brindle
