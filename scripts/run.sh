#!/usr/bin/env bash
# Installs, builds and runs vemtar in the foreground against a local mosquitto,
# from the program directory ./run laid out with the sample configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh vemtar

port=1883
listening() { (exec 3<>"/dev/tcp/$1/$port") 2>/dev/null; }
if ! listening 127.0.0.1 || ! listening 127.0.0.2; then
  mkdir -p run
  cat > run/mosquitto.conf <<CONF
listener $port 127.0.0.1
listener $port 127.0.0.2
allow_anonymous true
persistence false
CONF
  [ "$(id -u)" -eq 0 ] && echo "user root" >> run/mosquitto.conf
  /usr/sbin/mosquitto -c run/mosquitto.conf -d
  for _ in $(seq 50); do listening 127.0.0.1 && listening 127.0.0.2 && break; sleep 0.1; done
  echo "started a local mosquitto on 127.0.0.1:$port and 127.0.0.2:$port"
fi

mkdir -p run/conf
install -m 0755 build/vemtar run/vemtar
cp conf/default.conf run/conf/default.conf
[ -f run/conf/system.conf ] || cp conf/system.conf run/conf/system.conf
cd run
exec ./vemtar "$@"
