#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local cloud need,
# when any of them is missing.
set -euo pipefail
pkgs=(build-essential cmake pkg-config git googletest libgtest-dev libbenchmark-dev
      clang libclang-rt-14-dev
      libmbedtls-dev libnghttp2-dev libcjson-dev libyajl-dev nghttp2-server
      mosquitto mosquitto-clients mosquitto-dev libmosquitto-dev libpaho-mqtt-dev
      python3 python3-h2 python3-paho-mqtt python3-pil openssl ca-certificates
      libcurl4-openssl-dev curl libssl-dev procps iproute2 chromium doxygen
      systemd)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The broker runs only when a test or the demo starts it.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet mosquitto 2>/dev/null; then
  systemctl stop mosquitto || true
fi
exit 0
