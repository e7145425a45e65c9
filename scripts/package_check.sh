#!/usr/bin/env bash
# package_check.sh BUILD_DIR [TOOLCHAIN_FILE]
#
# Unpacks the Debian packages cpack made in BUILD_DIR/packages into a clean
# root (dpkg -x) and checks them: one architecture, "Multi-Arch: same" on the
# library packages, the copyright file in each, the libraries in
# /usr/lib/<triplet>, one version everywhere (packages, pkg-config files,
# both libraries' version calls, mirova_demo --version), the libraries
# exporting their headers' names only (tests/install/symbols_check.sh), and C
# hosts built against the unpacked libraries with find_package and
# pkg-config, static and shared (tests/install/consumer_check.sh), with the
# toolchain file's cross compiler if one is given. The programs run when
# this machine can run the target's programs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: package_check.sh BUILD_DIR [TOOLCHAIN_FILE]}" && pwd)
toolchain=${2:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package_check: $*" >&2; exit 1; }

runtime=$(ls "$build"/packages/libnorva[0-9]*_*.deb)
dev=$(ls "$build"/packages/libnorva-dev_*.deb)
demo=$(ls "$build"/packages/mirova-demo_*.deb)
arch=$(dpkg-deb -f "$dev" Architecture)
version=$(dpkg-deb -f "$dev" Version)
for deb in "$runtime" "$dev" "$demo"; do
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "package architectures differ"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package versions differ"
  dpkg -x "$deb" "$tmp/root"
  pkg=$(dpkg-deb -f "$deb" Package)
  [ -f "$tmp/root/usr/share/doc/$pkg/copyright" ] || fail "$pkg has no /usr/share/doc/$pkg/copyright"
done
for deb in "$runtime" "$dev"; do
  [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb") is not Multi-Arch: same"
done
dpkg-deb -f "$dev" Depends | grep -q pkg-config || fail "libnorva-dev does not depend on pkg-config"
dpkg-deb -f "$dev" Depends | grep -q "$(dpkg-deb -f "$runtime" Package) (= $version)" ||
  fail "libnorva-dev does not depend on its shared libraries' package"
for f in usr/include/NorvaSDK/vexa_mqtt_api.h usr/include/mirova_sdk/kivu_mv_api.h \
         usr/include/mirova_sdk/kivu_mv_version.h usr/bin/mirova_demo; do
  [ -f "$tmp/root/$f" ] || fail "missing from the packages: /$f"
done
config=$(find "$tmp/root/usr/lib" -name NorvaConfig.cmake)
[ -n "$config" ] || fail "missing from the packages: NorvaConfig.cmake"
libdir=$(dirname "$(find "$tmp/root/usr/lib" -name libNorvaSDK.a)")
if [ -n "$toolchain" ]; then
  triplet=$(sed -n 's/^set(CMAKE_LIBRARY_ARCHITECTURE \(.*\))$/\1/p' "$toolchain")
  [ "$libdir" = "$tmp/root/usr/lib/$triplet" ] || fail "libraries are not in /usr/lib/$triplet"
  export NM=$triplet-nm
fi
for pc in NorvaSDK mirova_sdk; do
  [ "$(sed -n 's/^Version: //p' "$libdir/pkgconfig/$pc.pc")" = "$version" ] || fail "$pc.pc is not version $version"
done
[ "$(readlink "$libdir/libNorvaSDK.so")" = "libNorvaSDK.so.${version%%.*}" ] ||
  fail "libNorvaSDK.so does not point at the SONAME"

bash "$root/tests/install/symbols_check.sh" "$tmp/root/usr"

# Runs natively or through binfmt_misc; a machine that can do neither
# builds the hosts only.
if "$tmp/root/usr/bin/mirova_demo" --version >"$tmp/demo.out" 2>&1; then
  [ "$(cat "$tmp/demo.out")" = "mirova_demo $version" ] ||
    fail "mirova_demo --version says '$(cat "$tmp/demo.out")', the packages $version"
  set +e
  "$tmp/root/usr/bin/mirova_demo" >"$tmp/demo.out" 2>&1
  status=$?
  set -e
  # Without arguments the program prints its usage line and exits.
  [ $status -le 2 ] && grep -q "please run like this" "$tmp/demo.out" ||
    { cat "$tmp/demo.out" >&2; fail "unpacked mirova_demo did not start (status $status)"; }
  bash "$root/tests/install/consumer_check.sh" "$tmp/root/usr" "$tmp/consumers" ${toolchain:+"$toolchain"} |
    tee "$tmp/consumers.out"
  # Both libraries report the packages' version.
  grep -q "consumer ok" "$tmp/consumers.out" && ! grep "consumer ok" "$tmp/consumers.out" | grep -v -q " $version $version\$" ||
    fail "the libraries' version calls do not say $version"
  echo "package_check: $arch $version: C hosts and mirova_demo run"
elif [ -n "$toolchain" ]; then
  NORVA_CONSUMER_RUN=0 bash "$root/tests/install/consumer_check.sh" "$tmp/root/usr" "$tmp/consumers" "$toolchain"
  echo "package_check: $arch programs cannot run on this machine; built only"
else
  cat "$tmp/demo.out" >&2
  fail "unpacked mirova_demo does not run"
fi
