#pragma once
// The folders of the telemetry tree are held folders (platform/held_folder.h):
// only the telemetry folder itself is opened by path.
#include "platform/held_folder.h"

namespace brindle::telemetry {

using TelemetryDir = brindle::HeldFolder;

}  // namespace brindle::telemetry
