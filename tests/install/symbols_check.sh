#!/usr/bin/env bash
# symbols_check.sh PREFIX
#
# The installed libraries under PREFIX (lib/ or lib/<triplet>/) export
# exactly the functions and variables that their installed headers declare:
# the static archives' global symbols (nm) and the shared libraries' dynamic
# ones (nm -D) are those names, no more and no fewer, and each shared
# library carries its SONAME. NM names another nm (a cross build's).
set -euo pipefail
prefix=${1:?usage: symbols_check.sh PREFIX}
here=$(cd "$(dirname "$0")" && pwd)
names_tool="$here/../../cmake/tools/public_names.py"
nm=${NM:-nm}
readelf=${READELF:-readelf}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

libdir=$(dirname "$(find "$prefix/lib" -name libNorvaSDK.a | head -1)")
[ -f "$libdir/libNorvaSDK.a" ] || { echo "no libNorvaSDK.a under $prefix/lib" >&2; exit 1; }
version=$(sed -n 's/^Version: //p' "$libdir/pkgconfig/NorvaSDK.pc")
fail=0
for lib in NorvaSDK mirova_sdk; do
  /usr/bin/python3 "$names_tool" "$tmp/$lib.names" "$tmp/$lib.map" "$prefix/include/$lib"/*.h
  nm_global() { "$nm" "$@" | awk 'NF == 3 && $2 ~ /^[A-Zu]$/ && $2 != "U" {print $3}' | sort -u; }
  nm_global -g --defined-only "$libdir/lib$lib.a" >"$tmp/$lib.static"
  nm_global -D --defined-only "$libdir/lib$lib.so" >"$tmp/$lib.shared"
  for kind in static shared; do
    if ! diff "$tmp/$lib.names" "$tmp/$lib.$kind" >"$tmp/diff"; then
      echo "lib$lib ($kind): global names differ from the headers' (< declared only, > exported only):" >&2
      cat "$tmp/diff" >&2
      fail=1
    fi
  done
  soname=$("$readelf" -d "$libdir/lib$lib.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  if [ "$soname" != "lib$lib.so.${version%%.*}" ]; then
    echo "lib$lib.so: SONAME '$soname', expected lib$lib.so.${version%%.*}" >&2
    fail=1
  fi
  [ -f "$libdir/lib$lib.so.$version" ] || { echo "missing lib$lib.so.$version" >&2; fail=1; }
done

# The names the tests rely on: the version calls and the entry points are
# exported; names an application may well use itself are not.
cat "$tmp/NorvaSDK.static" "$tmp/mirova_sdk.static" >"$tmp/all"
for name in vexa_sdk_version vexa_mqtt_init g_vexa_sysdep_portfile kivu_mv_version kivu_mv_init; do
  grep -qx "$name" "$tmp/all" || { echo "$name is not exported" >&2; fail=1; }
done
for name in log_init create_dir http_get copy_file parse_url g_mqtt_handle g_http2_mem _mbedtls_random core_log; do
  if grep -qx "$name" "$tmp/all"; then echo "$name is exported" >&2; fail=1; fi
done
[ $fail -eq 0 ] || exit 1
echo "symbols_check: $(cat "$tmp/NorvaSDK.static" | wc -l) + $(cat "$tmp/mirova_sdk.static" | wc -l) public names, nothing else global"
