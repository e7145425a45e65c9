#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds and runs a C
# host against it with find_package.
set -euo pipefail
build=${1:?build dir}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
cmake -S "$here/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$tmp/prefix" \
  -DCMAKE_C_FLAGS="${NORVA_CONSUMER_FLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${NORVA_CONSUMER_FLAGS:-}" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
test -f "$tmp/prefix/include/NorvaSDK/vexa_mqtt_api.h"
test -f "$tmp/prefix/include/mirova_sdk/kivu_mv_api.h"
"$tmp/consumer/consumer"
