#!/usr/bin/env bash
# footprint.sh [sizes] [rss]: prints the footprint tables (both by default).
#
#   sizes  -Os (MinSizeRel) cross builds for arm64 and armhf in
#          build/footprint/ARCH: code (text), data and bss of each module's
#          archive, the device SDK's sum, and the stripped mirova_demo with
#          our libraries linked in and the system libraries (C and C++
#          runtime, mbedTLS, nghttp2, cJSON) left shared; once as built and
#          once with -ffunction-sections -fdata-sections and --gc-sections.
#   rss    resident memory (VmRSS) of a native mirova_demo against the local
#          cloud (devcloud/cloud.sh): idle after sign-in, the peak while the
#          operator syncs 1 000 faces (cloudctl sync), and idle after it.
#
# The anchor beside the MQTT figure is an MQTT 5 client built for embedded
# use, about 19 KB of code at -Os; the goals are 1.3x that for our MQTT
# module, under 60 KB of code for the whole device SDK on armhf, and under
# 6 MiB resident for the idle program.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
what=${*:-sizes rss}
out="$root/build/footprint"
mkdir -p "$out"

device_modules=(norva_core norva_port norva_mqtt norva_dm norva_http2 norva_http)
face_modules=(mirova_core mirova_utils mirova_log mirova_https)
declare -A label=([norva_core]=core [norva_port]=port [norva_mqtt]=mqtt [norva_dm]=dm
  [norva_http2]=http2 [norva_http]=http [mirova_core]="face SDK core" [mirova_utils]=utils
  [mirova_log]=log [mirova_https]=https)

build_arch() { # arch triplet dir extra-flags
  local arch=$1 triplet=$2 dir=$3 extra=$4
  cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$triplet.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DNORVA_TESTS=OFF -DNORVA_BENCH=OFF \
    -DCMAKE_C_FLAGS="$extra" -DCMAKE_CXX_FLAGS="$extra" \
    -DCMAKE_EXE_LINKER_FLAGS="${extra:+-Wl,--gc-sections}" >/dev/null
  local targets=("${device_modules[@]}" "${face_modules[@]}" mirova_demo)
  cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}" >/dev/null
}

# text data bss of an archive or program, summed over its members.
sizes_of() { # triplet file
  "$1-size" -t "$2" | awk 'END { print $1, $2, $3 }'
}

kb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1024 }'; }

print_sizes() {
  printf '\n== code and data at -Os (KB; text is code plus read-only data)\n'
  printf '%-16s %-6s %9s %9s %9s %11s\n' module arch text data bss text+data
  for pair in arm64:aarch64-linux-gnu armhf:arm-linux-gnueabihf; do
    local arch=${pair%%:*} triplet=${pair#*:}
    local dir="$out/$arch" gcdir="$out/$arch-gc"
    build_arch "$arch" "$triplet" "$dir" ""
    build_arch "$arch" "$triplet" "$gcdir" "-ffunction-sections -fdata-sections"
    local dev_text=0 dev_data=0 dev_bss=0
    for m in "${device_modules[@]}" "${face_modules[@]}"; do
      local lib
      lib=$(find "$dir" -name "lib$m.a" | head -1)
      read -r t d b < <(sizes_of "$triplet" "$lib")
      printf '%-16s %-6s %9s %9s %9s %11s\n' "${label[$m]}" "$arch" "$(kb "$t")" "$(kb "$d")" "$(kb "$b")" "$(kb $((t + d)))"
      if [[ " ${device_modules[*]} " == *" $m "* ]]; then
        dev_text=$((dev_text + t)); dev_data=$((dev_data + d)); dev_bss=$((dev_bss + b))
      fi
    done
    printf '%-16s %-6s %9s %9s %9s %11s\n' "device SDK" "$arch" "$(kb $dev_text)" "$(kb $dev_data)" \
      "$(kb $dev_bss)" "$(kb $((dev_text + dev_data)))"
    for variant in "$dir:mirova_demo" "$gcdir:mirova_demo+gc"; do
      local d=${variant%%:*} name=${variant#*:}
      "$triplet-strip" -o "$d/mirova_demo.stripped" "$d/sample/mirova_demo"
      read -r t dd b < <(sizes_of "$triplet" "$d/mirova_demo.stripped")
      printf '%-16s %-6s %9s %9s %9s %11s   file %s KB\n' "$name" "$arch" "$(kb "$t")" "$(kb "$dd")" "$(kb "$b")" \
        "$(kb $((t + dd)))" "$(kb "$(stat -c %s "$d/mirova_demo.stripped")")"
    done
  done
  echo "anchor: an MQTT 5 client built for embedded use, about 19 KB of code at -Os (goal for mqtt: 24.7 KB)"
  echo "goal: device SDK under 60 KB of code on armhf"
}

rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

print_rss() {
  local build="$out/native"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=MinSizeRel -DNORVA_TESTS=OFF -DNORVA_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target mirova_demo norva_broker_plugin >/dev/null
  local run="$build/run"
  rm -rf "$run"
  mkdir -p "$run/device/data" "$run/device/log" "$run/faces"
  local demo_pid="" sampler=""
  cleanup() {
    [ -n "$sampler" ] && kill "$sampler" 2>/dev/null || true
    [ -n "$demo_pid" ] && kill -INT "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null || true
    bash "$root/devcloud/cloud.sh" down "$run/cloud" >/dev/null 2>&1 || true
  }
  trap cleanup EXIT
  bash "$root/devcloud/cloud.sh" up "$run/cloud" "$build" >/dev/null
  local env="$run/cloud/env.json"
  env_get() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$env" "$1"; }
  cloudctl() { /usr/bin/python3 "$root/devcloud/cloudctl" --env "$env" "$@"; }
  local pk=footprintProduct dn=footprint-1 secret
  secret=$(openssl rand -hex 16)
  cloudctl register "$pk" "$dn" "$secret" >/dev/null
  # 1 000 faces: the bundled pictures under 1 000 names.
  local pics=("$root"/devcloud/sample_faces/*.png)
  for i in $(seq 0 999); do cp "${pics[$((i % ${#pics[@]}))]}" "$run/faces/face$(printf %04d "$i").png"; done

  "$build/sample/mirova_demo" "$pk" "$dn" "$secret" "$run/device/data" "$run/device/log" \
    --mqtt-url localhost --public-instance 0 --mqtt-port "$(env_get mqtts_port)" \
    --http2-host localhost --http2-port "$(env_get h2_port)" --ca-file "$(env_get ca_file)" \
    >"$run/device/mirova_demo.out" 2>&1 &
  demo_pid=$!
  for _ in $(seq 1 300); do
    grep -q "mirova sdk init done." "$run/device/mirova_demo.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "mirova sdk init done." "$run/device/mirova_demo.out" || { echo "mirova_demo did not sign in" >&2; exit 1; }
  sleep 2
  local idle
  idle=$(rss_kb "$demo_pid")

  (while kill -0 "$demo_pid" 2>/dev/null; do rss_kb "$demo_pid"; sleep 0.05; done) >"$run/rss_samples" 2>/dev/null &
  sampler=$!
  local t0=$SECONDS
  cloudctl sync "$pk" "$dn" faces "$run/faces" --timeout 600 >"$run/sync.out" 2>&1 ||
    { echo "sync failed" >&2; tail -5 "$run/sync.out" >&2; exit 1; }
  local secs=$((SECONDS - t0))
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  sampler=""
  local peak after
  peak=$(sort -n "$run/rss_samples" | tail -1)
  sleep 2
  after=$(rss_kb "$demo_pid")

  printf '\n== resident memory of mirova_demo (x86-64, -Os, MiB)\n'
  printf '%-34s %8s\n' "idle after sign-in" "$(awk -v k="$idle" 'BEGIN { printf "%.2f", k / 1024 }')"
  printf '%-34s %8s\n' "peak during a 1 000-face sync (${secs} s)" "$(awk -v k="$peak" 'BEGIN { printf "%.2f", k / 1024 }')"
  printf '%-34s %8s\n' "idle after the sync" "$(awk -v k="$after" 'BEGIN { printf "%.2f", k / 1024 }')"
  echo "goal: idle under 6 MiB"
  cleanup
  trap - EXIT
}

for w in $what; do
  case "$w" in
    sizes) print_sizes ;;
    rss) print_rss ;;
    *) echo "usage: footprint.sh [sizes] [rss]" >&2; exit 2 ;;
  esac
done
