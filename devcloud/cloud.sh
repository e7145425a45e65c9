#!/usr/bin/env bash
# The local cloud on loopback: mosquitto with the device plugin (TLS for
# devices, plain for the operator tool), the HTTP/2 file endpoint, the HTTPS
# content server (also the HTTP device API) and the operator view (a web
# page), each on a free port, with a fresh PKI at every "up" (a reused
# RUN_DIR keeps its device registry and stored files).
#
#   cloud.sh up RUN_DIR BUILD_DIR    start everything; writes RUN_DIR/env.json
#   cloud.sh restart-broker RUN_DIR  stop and start the broker on the same ports
#   cloud.sh down RUN_DIR            stop everything
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3

free_port() {
  $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_listening() { # port
  for _ in $(seq 1 200); do
    if $py -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$1)))" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "cloud.sh: nothing listens on port $1" >&2
  return 1
}

wait_ready() { # log-file prefix -> prints the port
  for _ in $(seq 1 200); do
    local line
    line=$(grep -m1 -o "$2 ready port=[0-9]*" "$1" 2>/dev/null || true)
    if [ -n "$line" ]; then echo "${line##*=}"; return 0; fi
    sleep 0.05
  done
  echo "cloud.sh: $2 did not start, see $1" >&2
  return 1
}

start_broker() { # run
  local run=$1
  mosquitto -c "$run/mosquitto.conf" >>"$run/logs/mosquitto.log" 2>&1 &
  echo $! >"$run/broker.pid"
  wait_listening "$(cat "$run/mqtt_tls.port")"
  wait_listening "$(cat "$run/mqtt_plain.port")"
}

stop_pid_file() { # file
  [ -f "$1" ] || return 0
  local pid
  pid=$(cat "$1")
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$1"
}

cmd=${1:-}
case "$cmd" in
  up)
    run=$(mkdir -p "$2" && cd "$2" && pwd)
    build=$(cd "${3:?usage: cloud.sh up RUN_DIR BUILD_DIR}" && pwd)
    plugin="$build/devcloud/norva_broker_plugin.so"
    [ -f "$plugin" ] || { echo "cloud.sh: $plugin is missing (build the tree first)" >&2; exit 1; }
    for f in broker h2 content view; do
      if [ -f "$run/$f.pid" ] && kill -0 "$(cat "$run/$f.pid")" 2>/dev/null; then
        echo "cloud.sh: a cloud is already up in $run (cloud.sh down $run first)" >&2
        exit 1
      fi
    done
    mkdir -p "$run/logs" "$run/content" "$run/store"
    rm -rf "$run/pki"
    bash "$here/pki/make_pki.sh" "$run/pki" >/dev/null
    cloud_password=$(openssl rand -hex 16)
    [ -f "$run/registry.json" ] ||
      printf '{"cloud": {"username": "cloud", "password": "%s"}, "devices": []}\n' "$cloud_password" >"$run/registry.json"
    cloud_password=$($py -c 'import json,sys; print(json.load(open(sys.argv[1]))["cloud"]["password"])' "$run/registry.json")
    free_port >"$run/mqtt_tls.port"
    free_port >"$run/mqtt_plain.port"
    cat >"$run/mosquitto.conf" <<CONF
per_listener_settings false
# Keep the invoking user: the throw-away keys are readable by it alone.
user $(id -un)
allow_anonymous false
persistence false
plugin $plugin
plugin_opt_registry $run/registry.json
plugin_opt_online $run/online.json
listener $(cat "$run/mqtt_tls.port") 127.0.0.1
cafile $run/pki/ca.crt
certfile $run/pki/server.crt
keyfile $run/pki/server.key
tls_version tlsv1.2
listener $(cat "$run/mqtt_plain.port") 127.0.0.1
CONF
    start_broker "$run"
    $py "$here/h2_file_endpoint.py" --host 127.0.0.1 --port 0 --cert "$run/pki/server.crt" \
      --key "$run/pki/server.key" --registry "$run/registry.json" --store "$run/store" \
      >"$run/logs/h2_file_endpoint.log" 2>&1 &
    echo $! >"$run/h2.pid"
    $py "$here/content_server.py" --host 127.0.0.1 --port 0 --root "$run/content" \
      --registry "$run/registry.json" --cert "$run/pki/server.crt" --key "$run/pki/server.key" >"$run/logs/content_server.log" 2>&1 &
    echo $! >"$run/content.pid"
    h2_port=$(wait_ready "$run/logs/h2_file_endpoint.log" h2_file_endpoint)
    content_port=$(wait_ready "$run/logs/content_server.log" content_server)
    write_env() { # operator view port, or nothing
      local view=""
      [ -z "${1:-}" ] || view=$(printf '\n  "view_port": %s,\n  "view_url": "http://127.0.0.1:%s/",' "$1" "$1")
      cat >"$run/env.json.tmp" <<JSON
{
  "mqtt_port": $(cat "$run/mqtt_plain.port"),
  "mqtts_port": $(cat "$run/mqtt_tls.port"),
  "h2_port": $h2_port,
  "content_port": $content_port,
  "content_url": "https://localhost:$content_port",
  "content_dir": "$run/content",
  "store_dir": "$run/store",
  "registry": "$run/registry.json",
  "online": "$run/online.json",
  "ca_file": "$run/pki/ca.crt",
  "cloud_user": "cloud",
  "cloud_password": "$cloud_password",$view
  "logs": "$run/logs"
}
JSON
      mv "$run/env.json.tmp" "$run/env.json"
    }
    write_env
    $py "$here/operator_view.py" --env "$run/env.json" --port 0 >"$run/logs/operator_view.log" 2>&1 &
    echo $! >"$run/view.pid"
    view_port=$(wait_ready "$run/logs/operator_view.log" operator_view)
    write_env "$view_port"
    echo "local cloud up: MQTT/TLS 127.0.0.1:$(cat "$run/mqtt_tls.port"), HTTP/2 127.0.0.1:$h2_port, content 127.0.0.1:$content_port"
    echo "operator view: http://127.0.0.1:$view_port/"
    ;;
  restart-broker)
    run=$(cd "$2" && pwd)
    stop_pid_file "$run/broker.pid"
    start_broker "$run"
    ;;
  down)
    run=$(cd "$2" && pwd)
    for f in view broker h2 content; do stop_pid_file "$run/$f.pid"; done
    ;;
  *)
    sed -n '2,9p' "$0"
    exit 2
    ;;
esac
