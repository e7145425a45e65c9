#!/usr/bin/env bash
# The demo: installs what is missing, builds mirova_demo and the local cloud,
# starts the cloud on loopback, registers a device, runs mirova_demo against
# it, syncs the bundled face pictures, shows the operator's view (progress,
# the group file the device uploaded, recognition reports), then stops the
# program with SIGINT and the cloud.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"

build="$root/build/demo"
echo "=== building (first time takes a few minutes)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_TESTS=OFF -DNORVA_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target mirova_demo norva_broker_plugin >/dev/null

run="$build/run"
rm -rf "$run"
mkdir -p "$run/device/data" "$run/device/log"
cloudctl() { /usr/bin/python3 "$root/devcloud/cloudctl" --env "$run/cloud/env.json" "$@"; }
demo_pid=""
watch_pid=""
cleanup() {
  [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null || true
  [ -n "$demo_pid" ] && kill -INT "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null || true
  bash "$root/devcloud/cloud.sh" down "$run/cloud" || true
}
trap cleanup EXIT

echo "=== starting the local cloud"
bash "$root/devcloud/cloud.sh" up "$run/cloud" "$build"
env_get() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$run/cloud/env.json" "$1"; }
echo "=== operator view, open it in a browser while the demo runs: $(env_get view_url)"

pk=demoProduct
dn=door-terminal-1
secret=$(openssl rand -hex 16)
cloudctl register "$pk" "$dn" "$secret"

echo "=== starting mirova_demo (output in $run/device/mirova_demo.out)"
"$build/sample/mirova_demo" "$pk" "$dn" "$secret" "$run/device/data" "$run/device/log" \
  --mqtt-url localhost --public-instance 0 --mqtt-port "$(env_get mqtts_port)" \
  --http2-host localhost --http2-port "$(env_get h2_port)" --ca-file "$(env_get ca_file)" \
  >"$run/device/mirova_demo.out" 2>&1 &
demo_pid=$!
for _ in $(seq 1 300); do
  grep -q "mirova sdk init done." "$run/device/mirova_demo.out" 2>/dev/null && break
  kill -0 "$demo_pid" 2>/dev/null || { tail -20 "$run/device/mirova_demo.out"; exit 1; }
  sleep 0.1
done
grep -q "mirova sdk init done." "$run/device/mirova_demo.out" || { echo "mirova_demo did not start"; exit 1; }
echo "device signed in and running"

echo "=== operator: watching recognition reports"
cloudctl watch "$pk" "$dn" --count 4 --timeout 50 &
watch_pid=$!

echo "=== operator: syncing $(ls "$root/devcloud/sample_faces"/*.png | wc -l) face pictures into group 'lobby'"
cloudctl sync "$pk" "$dn" lobby "$root/devcloud/sample_faces"
echo "=== device side: the person callbacks saw"
grep -a -o "add face to local database: .*" "$run/device/mirova_demo.out" | sed 's/^/  /'

echo "=== waiting for the device's first report pass (every 30 s)"
wait "$watch_pid" || true
watch_pid=""

echo "=== stopping mirova_demo with SIGINT"
kill -INT "$demo_pid"
status=0
wait "$demo_pid" || status=$?
demo_pid=""
echo "mirova_demo exited with status $status"
bash "$root/devcloud/cloud.sh" down "$run/cloud"
trap - EXIT
echo "=== logs"
echo "  program output:   $run/device/mirova_demo.out"
echo "  face SDK logs:    $run/device/log/log (log.INFO is the current file)"
echo "  group files:      $run/device/data"
echo "  local cloud logs: $run/cloud/logs"
exit "$status"
