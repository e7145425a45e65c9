#!/usr/bin/env bash
# consumer_check.sh PREFIX OUT [TOOLCHAIN_FILE]
#
# Builds the C host of consumer/ against the libraries installed under PREFIX
# four ways: find_package(Norva) with the static and with the shared
# libraries, and pkg-config (NorvaSDK, mirova_sdk) for each. The host defines
# names the libraries use inside (log_init, create_dir, http_get, copy_file,
# parse_url, g_mqtt_handle). Then, unless NORVA_CONSUMER_RUN=0, runs each
# build (the shared ones with PREFIX's libraries on LD_LIBRARY_PATH).
# NORVA_CONSUMER_FLAGS are added to the compile and link flags (sanitizers).
set -euo pipefail
prefix=$(cd "${1:?usage: consumer_check.sh PREFIX OUT [TOOLCHAIN_FILE]}" && pwd)
out=${2:?out dir}
toolchain=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
flags=${NORVA_CONSUMER_FLAGS:-}
mkdir -p "$out"

libdir=$(dirname "$(find "$prefix/lib" -name mirova_sdk.pc | head -1)")/..
libdir=$(cd "$libdir" && pwd)
cc=cc; pkg_config=pkg-config
if [ -n "$toolchain" ]; then
  triplet=$(sed -n 's/^set(CMAKE_LIBRARY_ARCHITECTURE \(.*\))$/\1/p' "$toolchain")
  cc=$triplet-gcc; pkg_config=$triplet-pkg-config
fi

for kind in static shared; do
  args=(-DCMAKE_PREFIX_PATH="$prefix" -DNORVA_CONSUMER_SHARED=$([ $kind = shared ] && echo ON || echo OFF)
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags")
  [ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  cmake -S "$here/consumer" -B "$out/cmake_$kind" "${args[@]}" >/dev/null
  cmake --build "$out/cmake_$kind" >/dev/null
  cp "$out/cmake_$kind/consumer" "$out/find_package_$kind"
done

export PKG_CONFIG_PATH="$libdir/pkgconfig"
src=("$here/consumer/main.c" "$here/consumer/own_names.c")
# Shared: plain pkg-config. Static: the private fields must bring in
# everything the archives need; -l:lib<name>.a picks the archive where the
# shared library sits beside it.
# shellcheck disable=SC2046,SC2086
$cc $flags -o "$out/pkg_config_shared" "${src[@]}" $($pkg_config --cflags --libs mirova_sdk)
# shellcheck disable=SC2046,SC2086
$cc $flags -o "$out/pkg_config_static" "${src[@]}" $($pkg_config --cflags mirova_sdk) \
  $($pkg_config --static --libs mirova_sdk | sed -E 's/-l(mirova_sdk|NorvaSDK)( |$)/-l:lib\1.a\2/g')

for kind in static shared; do
  for how in find_package pkg_config; do
    exe="$out/${how}_$kind"
    needs=$(readelf -d "$exe" | grep -c -E 'NEEDED.*lib(NorvaSDK|mirova_sdk)\.so' || true)
    if [ $kind = static ] && [ "$needs" -ne 0 ]; then echo "$exe needs the shared libraries" >&2; exit 1; fi
    if [ $kind = shared ] && [ "$needs" -ne 2 ]; then echo "$exe does not link both shared libraries" >&2; exit 1; fi
  done
done
echo "consumer_check: built with find_package and pkg-config, static and shared"
[ "${NORVA_CONSUMER_RUN:-1}" = 0 ] && exit 0

run_dir=$(mktemp -d)
trap 'rm -rf "$run_dir"' EXIT
for kind in static shared; do
  for how in find_package pkg_config; do
    exe="$out/${how}_$kind"
    mkdir "$run_dir/${how}_$kind"
    libpath=${NORVA_TARGET_LIBRARY_PATH:-}
    [ $kind = shared ] && libpath="$libdir${libpath:+:$libpath}"
    if ! LD_LIBRARY_PATH=$libpath "$exe" "$run_dir/${how}_$kind" >"$run_dir/out" 2>&1 ||
       ! grep -q "^consumer ok" "$run_dir/out"; then
      echo "$exe failed:" >&2; cat "$run_dir/out" >&2; exit 1
    fi
    grep "^consumer ok" "$run_dir/out" | sed "s|^|consumer_check: ${how}_$kind: |"
  done
done
