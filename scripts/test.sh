#!/usr/bin/env bash
# Builds everything with the sanitizers on and runs every test; builds what
# ships once more, optimised and with warnings as errors, so that a warning
# fails CI.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" asan
"$top/scripts/build.sh" strict
# The logon and step tests need the PAM service file and the test accounts.
if [[ $(id -u) -eq 0 ]]; then
  "$top/scripts/setup-test-env.sh"
else
  sudo "$top/scripts/setup-test-env.sh" ||
    echo "test.sh: no test accounts; the logon and step tests will be skipped" >&2
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$top/build/asan"
ctest --output-on-failure -j "$(nproc)" --timeout 300
