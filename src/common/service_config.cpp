/*
 * Supplies the build-time origin and judges from the origin's text alone, without a lookup,
 * whether its host names a real service.
 */
#include "common/service_config.h"

#include <cctype>
#include <string_view>

#ifndef BRINDLE_SERVICE_ORIGIN_VALUE
#error "BRINDLE_SERVICE_ORIGIN_VALUE comes from the build setting BRINDLE_SERVICE_ORIGIN"
#endif

namespace brindle {

ServiceConfig compiled_service_config() { return ServiceConfig{BRINDLE_SERVICE_ORIGIN_VALUE, {}}; }

bool service_configured(const ServiceConfig& service) {
  std::string_view host = service.origin;
  if (const size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  // The colons inside a bracketed address would be taken for a port separator below.
  if (!host.empty() && host.front() == '[') return true;  // an IP literal
  host = host.substr(0, host.find_first_of(":/"));
  // Without this, "x.invalid." would yield an empty last label and count as configured.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const size_t dot = host.rfind('.');
  std::string last(host.substr(dot == std::string_view::npos ? 0 : dot + 1));
  for (char& c : last) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return last != "invalid";
}

}  // namespace brindle
