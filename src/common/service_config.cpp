#include "common/service_config.h"

#ifndef BRINDLE_SERVICE_ORIGIN_VALUE
#error "BRINDLE_SERVICE_ORIGIN_VALUE comes from the build setting BRINDLE_SERVICE_ORIGIN"
#endif

namespace brindle {

ServiceConfig compiled_service_config() { return ServiceConfig{BRINDLE_SERVICE_ORIGIN_VALUE, {}}; }

}  // namespace brindle
