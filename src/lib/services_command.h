#pragma once
// app_services: what this build of the program can offer, so that the page
// says what is true instead of waiting on a service that does not exist:
// {"conversion": whether a conversion service is configured, "updates":
// whether an update key is built in}. Fixed for the life of the process.
#include <vector>

#include "common/service_config.h"
#include "lib/dispatcher.h"

namespace brindle {

std::vector<CommandEntry> services_command_entries(const ServiceConfig& service, bool has_update_key);

}  // namespace brindle
