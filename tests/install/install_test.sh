#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds and runs a C
# host against it with find_package.
set -euo pipefail
build=${1:?build dir}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
toolchain=()
[ -n "${NORVA_CONSUMER_TOOLCHAIN:-}" ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$NORVA_CONSUMER_TOOLCHAIN")
cmake -S "$here/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$tmp/prefix" "${toolchain[@]}" \
  -DCMAKE_C_FLAGS="${NORVA_CONSUMER_FLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${NORVA_CONSUMER_FLAGS:-}" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
test -f "$tmp/prefix/include/NorvaSDK/vexa_mqtt_api.h"
test -f "$tmp/prefix/include/mirova_sdk/kivu_mv_api.h"
# A cross build's C host finds the C++ runtime where the build says (the
# cross compiler's copy; a board has its own).
LD_LIBRARY_PATH=${NORVA_TARGET_LIBRARY_PATH:-${LD_LIBRARY_PATH:-}} "$tmp/consumer/consumer"
