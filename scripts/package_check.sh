#!/usr/bin/env bash
# package_check.sh BUILD_DIR [TOOLCHAIN_FILE]
#
# Unpacks the Debian packages cpack made in BUILD_DIR/packages into a clean
# root (dpkg -x), checks their architecture and contents, builds a small C
# host against the unpacked libraries with find_package(Norva) (with the
# toolchain file's cross compiler, if one is given), and runs it and the
# unpacked mirova_demo when this machine can run the target's programs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: package_check.sh BUILD_DIR [TOOLCHAIN_FILE]}" && pwd)
toolchain=${2:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

dev=$(ls "$build"/packages/libnorva-dev_*.deb)
demo=$(ls "$build"/packages/mirova-demo_*.deb)
arch=$(dpkg-deb -f "$dev" Architecture)
[ "$(dpkg-deb -f "$demo" Architecture)" = "$arch" ] || { echo "package architectures differ" >&2; exit 1; }

dpkg -x "$dev" "$tmp/root"
dpkg -x "$demo" "$tmp/root"
for f in usr/include/NorvaSDK/vexa_mqtt_api.h usr/include/mirova_sdk/kivu_mv_api.h usr/bin/mirova_demo; do
  [ -f "$tmp/root/$f" ] || { echo "missing from the packages: /$f" >&2; exit 1; }
done
config=$(find "$tmp/root/usr/lib" -name NorvaConfig.cmake)
[ -n "$config" ] || { echo "missing from the packages: NorvaConfig.cmake" >&2; exit 1; }
if [ -n "$toolchain" ]; then
  triplet=$(sed -n 's/^set(CMAKE_LIBRARY_ARCHITECTURE \(.*\))$/\1/p' "$toolchain")
  [ -f "$tmp/root/usr/lib/$triplet/libNorvaSDK.a" ] || { echo "libraries are not in /usr/lib/$triplet" >&2; exit 1; }
fi

args=(-DCMAKE_PREFIX_PATH="$tmp/root/usr")
[ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake -S "$root/tests/install/consumer" -B "$tmp/consumer" "${args[@]}" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
echo "package_check: $arch C host built against the unpacked libnorva-dev"

# Runs natively or through binfmt_misc; a machine that can do neither stops here.
if LD_LIBRARY_PATH=${NORVA_TARGET_LIBRARY_PATH:-${LD_LIBRARY_PATH:-}} "$tmp/consumer/consumer" >"$tmp/consumer.out" 2>&1; then
  grep -q "consumer ok" "$tmp/consumer.out"
  set +e
  "$tmp/root/usr/bin/mirova_demo" >"$tmp/demo.out" 2>&1
  status=$?
  set -e
  # Without arguments the program prints its usage line and exits.
  [ $status -le 2 ] && grep -q "please run like this" "$tmp/demo.out" ||
    { echo "unpacked mirova_demo did not start (status $status)" >&2; cat "$tmp/demo.out" >&2; exit 1; }
  echo "package_check: $arch C host and mirova_demo run"
elif [ -z "$toolchain" ]; then
  cat "$tmp/consumer.out" >&2
  exit 1
else
  echo "package_check: $arch programs cannot run on this machine; built only"
fi
