// brindle-testing: the program exactly as installed, except that the service
// origin and a PEM file of extra trusted roots come from the environment
// (BRINDLE_SERVICE_ORIGIN, BRINDLE_SERVICE_CA_FILE), so tests can point it at a
// local service with a CA made for the run. Built for tests only, never
// installed; the installed program has no such reading at all.
#include <cstdlib>

#include "common/service_config.h"
#include "shell/run.h"

int main(int argc, char** argv) {
  brindle::ServiceConfig service = brindle::compiled_service_config();
  if (const char* origin = std::getenv("BRINDLE_SERVICE_ORIGIN"); origin != nullptr && *origin != '\0')
    service.origin = origin;
  if (const char* ca = std::getenv("BRINDLE_SERVICE_CA_FILE"); ca != nullptr && *ca != '\0') service.ca_file = ca;
  brindle::run(argc, argv, service);
}
