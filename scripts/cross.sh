#!/usr/bin/env bash
# cross.sh ARCH [test [CTEST ARGS...]] [package]
#
# Builds the libraries, mirova_demo and the tests for ARCH (arm64, armhf, or
# amd64 for the build machine itself) in build/ARCH, installing what is
# missing first (Debian's cross compiler, the multiarch development packages,
# qemu-user-static).
#   test     runs CTest on the build under emulation (extra arguments go to
#            ctest, e.g. -LE threads); ARM programs run through the kernel's
#            binfmt_misc, or, where that cannot be registered, through
#            CMAKE_CROSSCOMPILING_EMULATOR (then the tests that start an ARM
#            program from a script are left out)
#   package  makes the Debian packages (libnorva4, libnorva-dev, mirova-demo)
#            with cpack into build/ARCH/packages and checks them with
#            scripts/package_check.sh: unpacked into a clean root, they serve
#            C hosts built with find_package and pkg-config, static and
#            shared (with the cross compiler for ARM)
#
# NORVA_TIME_FACTOR (default 4 for ARM) stretches the tests' time-outs;
# NORVA_CROSS_FLAGS (default -O2) are the compiler flags of the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: cross.sh arm64|armhf|amd64 [test [ctest args...]] [package]}
shift
case "$arch" in
  arm64) triplet=aarch64-linux-gnu; qemu=aarch64 ;;
  armhf) triplet=arm-linux-gnueabihf; qemu=arm ;;
  amd64) triplet="" ;;
  *) echo "cross.sh: unknown architecture $arch" >&2; exit 2 ;;
esac
do_test=0; do_package=0; ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    test) do_test=1 ;;
    package) do_package=1 ;;
    *) ctest_args+=("$1") ;;
  esac
  shift
done

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

install_missing() { # packages...
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  if [ -n "$triplet" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    as_root dpkg --add-architecture "$arch"
  fi
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The build machine's packages (the local cloud and its broker plugin run there).
bash "$root/scripts/deps.sh"
pkgs=()
if [ -n "$triplet" ]; then
  pkgs+=("crossbuild-essential-$arch" "libmbedtls-dev:$arch" "libnghttp2-dev:$arch"
         "libcjson-dev:$arch" "libyajl-dev:$arch" "pkgconf:$arch")
  [ $do_test -eq 1 ] && pkgs+=(qemu-user-static binfmt-support)
fi
[ $do_package -eq 1 ] && pkgs+=(dpkg-dev)
[ ${#pkgs[@]} -gt 0 ] && install_missing "${pkgs[@]}"

build="$root/build/$arch"
flags=${NORVA_CROSS_FLAGS:--O2}
# Packaging alone needs no tests built.
tests=ON
[ $do_package -eq 1 ] && [ $do_test -eq 0 ] && tests=OFF
cmake_args=(-DNORVA_WERROR=ON -DNORVA_BENCH=OFF -DNORVA_TESTS=$tests -DCMAKE_BUILD_TYPE=Release
            "-DCMAKE_C_FLAGS_RELEASE=$flags -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=$flags -DNDEBUG")
[ -n "$triplet" ] && cmake_args+=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchains/$triplet.cmake")

# ARM programs run as if native once binfmt_misc knows qemu; registering
# needs root and a mounted binfmt_misc.
emulator=""
binfmt_ready() { [ "$(head -1 "/proc/sys/fs/binfmt_misc/qemu-$qemu" 2>/dev/null)" = enabled ]; }
if [ $do_test -eq 1 ] && [ -n "$triplet" ] && ! binfmt_ready; then
  if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
    as_root mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || true
  fi
  as_root update-binfmts --enable "qemu-$qemu" >/dev/null 2>&1 || true
  if ! binfmt_ready; then
    emulator="/usr/bin/qemu-$qemu-static"
    echo "cross.sh: binfmt_misc could not be registered; running the tests through $emulator"
  fi
fi
cmake_args+=("-DCMAKE_CROSSCOMPILING_EMULATOR=$emulator")

if [ -n "$triplet" ]; then
  export NORVA_TIME_FACTOR=${NORVA_TIME_FACTOR:-4}
  cmake_args+=("-DNORVA_TIME_FACTOR=$NORVA_TIME_FACTOR")
fi
if [ -n "$triplet" ]; then
  # Our programs carry the C++ runtime; a C host linked against the libraries
  # needs libstdc++.so.6, which under emulation comes from the cross compiler
  # (and on a board from its own system). Only that one library is exposed.
  mkdir -p "$build/target_libs"
  ln -sf "/usr/$triplet/lib/libstdc++.so.6" "$build/target_libs/libstdc++.so.6"
  export NORVA_TARGET_LIBRARY_PATH="$build/target_libs"
fi
cmake -S "$root" -B "$build" "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"

if [ $do_test -eq 1 ]; then
  # Scripts that start an ARM program themselves need binfmt_misc.
  [ -n "$emulator" ] && ctest_args+=(-E '^(demo_e2e|install_find_package)$')
  (cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 600 "${ctest_args[@]}")
fi

if [ $do_package -eq 1 ]; then
  rm -rf "$build/packages"
  (cd "$build" && cpack -B "$build/packages" >/dev/null)
  rm -rf "$build/packages/_CPack_Packages"
  ls "$build"/packages/*.deb
  bash "$root/scripts/package_check.sh" "$build" ${triplet:+"$root/cmake/toolchains/$triplet.cmake"}
fi
