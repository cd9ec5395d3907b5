#pragma once
// Where the program's services live: one HTTPS origin (conversion, telemetry
// and update manifest) and, for test builds only, a PEM file of extra trusted
// roots. The installed program uses compiled_service_config() alone: the
// origin is fixed at build time and never read from the environment or the
// page. Only the test-only executable and brindle-invoke build another value.
#include <string>

namespace brindle {

struct ServiceConfig {
  std::string origin;   // scheme and host (and port), no path, no trailing "/"
  std::string ca_file;  // extra trusted roots, added to the system's; empty: none
};

// The origin compiled in from the build setting BRINDLE_SERVICE_ORIGIN, no CA file.
ServiceConfig compiled_service_config();

// False for an origin whose host lies in the reserved domain "invalid" (the
// build setting's default, https://service.brindle.invalid, is one): such a
// host never resolves, so the build has no service at all, rather than one
// that is down. Host names compare without regard to letter case.
bool service_configured(const ServiceConfig& service);

}  // namespace brindle
