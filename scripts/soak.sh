#!/usr/bin/env bash
# A long run of the MQTT chaos soak (tests/mqtt/mqtt_soak_test.cpp): MQTT
# 3.1.1, then MQTT 5, each with SECONDS of random faults between the client
# and mosquitto, and the figures of each run (faults by kind, messages,
# duplicates, lost, corrupted, reconnects, heap).
#
#   scripts/soak.sh [SECONDS=600] [SEED]
#
# Uses build/normal (NORVA_SOAK_BUILD to choose another build folder) and
# builds the test there if needed. Exits non-zero when an invariant failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NORVA_SOAK_BUILD:-$root/build/normal}
export NORVA_SOAK_SECONDS=${1:-600}
if [ $# -ge 2 ]; then export NORVA_SOAK_SEED=$2; fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
fi
cmake --build "$build" -j2 --target mqtt_soak_test >/dev/null || exit 1

# The port reports every connection on standard output; keep the figures
# and the verdicts.
NORVA_SOURCE_DIR=$root NORVA_BINARY_DIR=$build "$build/tests/mqtt/mqtt_soak_test" 2>&1 |
  grep -E '^(soak |  |\[ +(OK|FAILED|PASSED) +\]|.*Failure$|Expected|  Actual|Which is)'
exit "${PIPESTATUS[0]}"
