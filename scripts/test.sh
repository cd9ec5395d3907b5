#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the non-GUI
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, then under
# ThreadSanitizer, then all unit and end-to-end tests on the release build (the
# e2e tests under Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
if [ -f tests/e2e/package.json ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --silent)
fi

jobs=$(nproc)
# A test that fails is run once more: the e2e cases and the tests with time
# limits share the machine with the parallel build's leftovers and each other;
# a test that fails twice fails the run.
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" --repeat until-pass:2

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs" --repeat until-pass:2

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs" --repeat until-pass:2
