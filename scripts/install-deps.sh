#!/usr/bin/env bash
# Installs every Debian package the build, the service and the tests need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail
pkgs=(
  g++ cmake make pkg-config
  libpaho-mqtt-dev libpaho-mqttpp-dev
  nlohmann-json3-dev rapidjson-dev libssl-dev openssl
  libgtest-dev googletest
  mosquitto mosquitto-clients
  gdb  # the tests' watchdog prints the stacks of a hung test with it
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The package starts a system-wide broker on 1883; the tests start their own.
