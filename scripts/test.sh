#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and runs every
# test in a normal build and an AddressSanitizer + UndefinedBehaviorSanitizer
# build, the threaded tests under ThreadSanitizer, the fuzz targets for a
# bounded time, the ARM builds' tests under emulation, the arm64 and amd64
# packages and the API reference (no doxygen warnings). Exits non-zero if anything fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh" || exit 1

failed=()
stage() { # name command...
  local name=$1; shift
  echo "=== $name"
  local t0=$SECONDS
  if "$@"; then echo "=== $name: ok ($((SECONDS - t0)) s)"; else echo "=== $name: FAILED ($((SECONDS - t0)) s)"; failed+=("$name"); return 1; fi
}
run_ctest() { # build-dir [ctest args...]
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j2 --timeout 600 "$@")
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

stage "build (normal)" bash "$root/scripts/build.sh" normal -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  stage "tests (normal)" run_ctest "$root/build/normal"
stage "build (asan+ubsan)" bash "$root/scripts/build.sh" asan -DCMAKE_BUILD_TYPE=Debug -DNORVA_SANITIZE=address -DNORVA_BENCH=OFF &&
  stage "tests (asan+ubsan)" run_ctest "$root/build/asan"
stage "build (tsan)" bash "$root/scripts/build.sh" tsan -DCMAKE_BUILD_TYPE=Debug -DNORVA_SANITIZE=thread -DNORVA_BENCH=OFF &&
  stage "tests (tsan, threaded)" run_ctest "$root/build/tsan" -L threads
if [ -f "$root/fuzz/CMakeLists.txt" ]; then
  stage "fuzz" bash "$root/scripts/fuzz.sh"
fi
# ARM under qemu-user: the whole suite on 32-bit armhf; on arm64 the suites
# without threads (the emulator on this host orders memory as the host does,
# so the threaded runs add nothing the native ones do not show).
stage "build (armhf)" bash "$root/scripts/cross.sh" armhf &&
  stage "tests (armhf, emulated)" bash "$root/scripts/cross.sh" armhf test
stage "build (arm64)" bash "$root/scripts/cross.sh" arm64 &&
  stage "tests (arm64, emulated, no threads)" bash "$root/scripts/cross.sh" arm64 test -LE threads &&
  stage "packages (arm64)" bash "$root/scripts/cross.sh" arm64 package
# The packages of the build machine: C hosts built against them run here.
stage "packages (amd64)" bash "$root/scripts/cross.sh" amd64 package
stage "API reference" bash "$root/scripts/docs.sh"

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
