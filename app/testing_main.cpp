// brindle-testing: the program exactly as installed, except that the service
// origin and a PEM file of extra trusted roots come from the environment
// (BRINDLE_SERVICE_ORIGIN, BRINDLE_SERVICE_CA_FILE), so tests can point it at a
// local service with a CA made for the run, and that it trusts the test build's
// update key. Built for tests only, never installed; the installed program has
// no such reading at all.
#include <cstdlib>

#include "shell/run.h"

#ifndef BRINDLE_TEST_UPDATER_PUBKEY
#error "BRINDLE_TEST_UPDATER_PUBKEY comes from the key made for the test build"
#endif

int main(int argc, char** argv) {
  brindle::RunSettings settings;
  if (const char* origin = std::getenv("BRINDLE_SERVICE_ORIGIN"); origin != nullptr && *origin != '\0')
    settings.service.origin = origin;
  if (const char* ca = std::getenv("BRINDLE_SERVICE_CA_FILE"); ca != nullptr && *ca != '\0')
    settings.service.ca_file = ca;
  settings.updater_pubkey = BRINDLE_TEST_UPDATER_PUBKEY;
#ifdef BRINDLE_TEST_VERSION
  settings.version = BRINDLE_TEST_VERSION;
#endif
  brindle::run(argc, argv, settings);
}
