/*
 * Builds the answer once, when the command table entry is made, so each app_services call returns
 * the same two flags.
 */
#include "lib/services_command.h"

namespace brindle {

std::vector<CommandEntry> services_command_entries(const ServiceConfig& service, bool has_update_key) {
  Json answer = Json::object();
  answer["conversion"] = service_configured(service);
  answer["updates"] = has_update_key;
  return {{"app_services", CommandMode::kSync, [answer](CommandCall&) -> Result<Json> { return answer; }}};
}

}  // namespace brindle
