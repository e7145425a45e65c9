#!/usr/bin/env bash
# install_test.sh BUILD_DIR [symbols|consumers]
# Installs the build tree into a temporary prefix, then checks what the
# installed libraries export (symbols) or builds and runs C hosts against
# them with find_package and pkg-config, static and shared (consumers).
set -euo pipefail
build=${1:?build dir}
what=${2:-consumers}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -f "$tmp/prefix/include/NorvaSDK/vexa_mqtt_api.h"
test -f "$tmp/prefix/include/mirova_sdk/kivu_mv_api.h"
if [ "$what" = symbols ]; then
  exec bash "$here/symbols_check.sh" "$tmp/prefix"
fi
# A cross build's C host finds the C++ runtime where the build says (the
# cross compiler's copy; a board has its own).
bash "$here/consumer_check.sh" "$tmp/prefix" "$tmp/consumers" ${NORVA_CONSUMER_TOOLCHAIN:+"$NORVA_CONSUMER_TOOLCHAIN"}
