#!/usr/bin/env bash
# Zigbee device management of the real binary under load: 5 000 managed
# devices behind 10 APs, two real brokers (edge on 127.0.0.2, gateway on
# 127.0.0.1).
#
#  1. Device data taken in per second, end to end (every message publishes an
#     online event and changes the client list), next to the rate at which the
#     gateway broker delivers the same messages to a plain subscriber in the
#     same run. Target: ratio >= 0.25.
#  2. One AP with 2 000 devices ages out: time from its first offline event
#     until the last one is published and "/tmp/zigbee_client" shows all 2 000
#     offline. Target: < 1 s.
#
# When the service reports dropped messages or lost publications (its
# Warnings), a figure prints the loss and the benchmark ends instead of waiting
# for what will not come.
#
# Needs root (the service runs with a private /tmp, so the client list lands in
# the benchmark's directory), mosquitto and its clients. Usage:
#   bash bench/zigbee/run.sh            # MESSAGES=50000 LOGLEVEL=3 by default
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BENCH_BUILD:-$ROOT/build}
source "$ROOT/bench/lib.sh"  # bench_service_lost
MESSAGES=${MESSAGES:-50000}
LOGLEVEL=${LOGLEVEL:-3}
APS=10
DEVICES=5000
AP1_DEVICES=2000
ID=02:00:00:00:00:01

[ "$(id -u)" -eq 0 ] || { echo "bench: needs root (private /tmp for the service)" >&2; exit 1; }
# Outside /tmp: the service's /tmp is replaced by $W/tmp.
W=$(mktemp -d /var/tmp/vemtar-zigbee-bench.XXXXXX)
PIDS=()
cleanup() {
  touch "$W/stop" 2>/dev/null || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$W" "$BENCH_TMP"
}
trap cleanup EXIT

if [ -z "${BENCH_SKIP_BUILD:-}" ]; then
  echo "building ..."
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j4 --target vemtar >/dev/null
fi

listening() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 40000))
    listening "$1" "$port" || { echo "$port"; return 0; }
  done
  return 1
}
now() { date +%s.%N; }
# Waits up to $2 seconds until command $1 succeeds.
wait_for() {
  local deadline=$(( $(date +%s) + $2 ))
  until eval "$1"; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "bench: timed out waiting for: $1" >&2; return 1; }
    sleep 0.05
  done
}

# A broker whose QoS 0 queues for slow subscribers are unbounded, so every
# subscriber gets every message at its own pace; it logs subscriptions, which
# is how the benchmark sees a subscriber is ready.
start_broker() {
  local name=$1 host=$2 port=$3 dir=$W/$1
  mkdir -p "$dir"
  printf '%s\n' "user root" "persistence false" "listener $port $host" "allow_anonymous true" \
    "max_queued_messages 0" "log_dest file $dir/broker.log" "log_type subscribe" "log_type error" > "$dir/mosquitto.conf"
  /usr/sbin/mosquitto -c "$dir/mosquitto.conf" > "$dir/stdout.log" 2>&1 &
  PIDS+=($!)
  wait_for "listening $host $port" 10
}
subscribed() { grep -qF -- "$2" "$W/$1/broker.log" 2>/dev/null; }

EDGE_PORT=$(free_port 127.0.0.2)
GW_PORT=$(free_port 127.0.0.1)
TCP_PORT=$(free_port 127.0.0.1)
start_broker edge 127.0.0.2 "$EDGE_PORT"
start_broker gw 127.0.0.1 "$GW_PORT"
edge_pub() { mosquitto_pub -h 127.0.0.2 -p "$EDGE_PORT" "$@"; }
gw_pub() { mosquitto_pub -h 127.0.0.1 -p "$GW_PORT" "$@"; }

# Program directory: long device lifetimes and probe intervals, so nothing but
# the messages of the benchmark changes a device. APs live 10 s: long enough
# for heartbeats queued behind a burst of data on the gateway bus.
P=$W/prog
mkdir -p "$P/conf" "$W/tmp"
ln -s "$BUILD/vemtar" "$P/vemtar"
awk -v edge="$EDGE_PORT" -v gw="$GW_PORT" -v tcp="$TCP_PORT" -v lvl="$LOGLEVEL" -v sys="$P/conf/system.conf" '
  /^\[/ { s = $0 }
  function set(k, v) { if ($1 == k) { print k " = " v; return 1 } return 0 }
  s == "[vemtar]" && (set("aplife", 10) || set("zigbeedevlife", 1000000) || set("zigbeeprobeinterval", 1000000) ||
                      set("port", tcp) || set("pidfile", "vemtar.pid") || set("logfile", "vemtar.log")) { next }
  s == "[loglevel]" && set("level", lvl) { next }
  s == "[mqtt]" && (set("host", "127.0.0.2") || set("port", edge)) { next }
  s == "[mqttgw]" && (set("host", "127.0.0.1") || set("port", gw)) { next }
  s == "[confs]" && set("system", sys) { next }
  { print }' "$ROOT/conf/default.conf" > "$P/conf/default.conf"
printf '[system]\nsystemid = %s\nsystemmodel = VGW-1000\ncloudhost = 127.0.0.2\ncloudport = %s\n' "$ID" "$EDGE_PORT" \
  > "$P/conf/system.conf"

(cd "$P" && exec unshare --mount --propagation private -- /bin/sh -c \
  'mount --bind "$1" /tmp && exec ./vemtar' sh "$W/tmp" > "$P/out.log" 2> "$P/err.log") &
PIDS+=($!)
wait_for "grep -qF 'iot service will be running(' '$P/out.log'" 30

ap_mac() { printf '0A:00:00:00:00:%02X' "$1"; }
# Device i: its MAC, and its AP (AP 1 serves the first 2 000 devices, the other nine the rest).
declare -a DEV APN
for ((i = 0; i < DEVICES; i++)); do
  printf -v 'DEV[i]' '00:12:4B:00:00:00:%02X:%02X' $((i / 256)) $((i % 256))
  APN[i]=$(( i < AP1_DEVICES ? 1 : 2 + (i - AP1_DEVICES) % (APS - 1) ))
done

lost() { bench_service_lost "$P/out.log"; }
# Ends the benchmark with the loss as its figure once the service reported one.
end_on_loss() {
  local n
  n=$(lost)
  [ "$n" -eq 0 ] && return 0
  echo "   LOST: the service reported $n dropped messages or lost publications; see its Warnings:"
  grep -E 'mqtt (receive queue of|publications to) ' "$P/out.log" | tail -4 | sed 's/^/     /'
  exit 1
}

echo "managing $APS APs and $DEVICES devices ..."
list='{"Oper":0,"Aplist":['
for a in $(seq 1 $APS); do list+="{\"Mac\":\"$(ap_mac "$a")\",\"Zigbee\":true},"; done
# Published until the service has taken it: its subscriptions for the last AP
# show that. A list published before the service subscribes is lost.
wait_for "edge_pub -t 'gateway/mgmtedap/$ID' -m '${list%,}]}' && sleep 0.5 && subscribed gw 'zigbee/recvdata/$(ap_mac $APS)'" 30

# Heartbeats keep every AP online until the file "nobeat_1" says otherwise.
(
  while [ ! -e "$W/stop" ]; do
    for a in $(seq 1 $APS); do
      [ -e "$W/nobeat_$a" ] || gw_pub -t "iotheartbeat/$(ap_mac "$a")" -m hb
    done
    sleep 1
  done
) &
PIDS+=($!)

{
  printf '{"Oper":0,"Devlist":['
  for ((i = 0; i < DEVICES; i++)); do
    [ "$i" -gt 0 ] && printf ','
    printf '{"Name":"d%d","Mac":"%s","Devtype":"sensor","Apmac":"0A:00:00:00:00:%02X","StatusReportType":0}' \
      "$i" "${DEV[i]}" "${APN[i]}"
  done
  printf ']}'
} > "$W/devlist.json"
edge_pub -t "gateway/zigbeedev/$ID" -f "$W/devlist.json"
count() { grep -o "$1" "$W/tmp/zigbee_client" 2>/dev/null | wc -l; }
wait_for '[ "$(count "\"Status\":0")" -eq $DEVICES ]' 30

# ---- 1. data rate
# Spread over every device (7919 is prime to 5 000), each on its own AP's topic.
for ((a = 1; a <= APS; a++)); do exec {fd}> "$W/data_$a.txt"; FD[a]=$fd; done
for ((n = 0; n < MESSAGES; n++)); do
  i=$(( (n * 7919) % DEVICES ))
  printf '{"Nid":%d,"Mac":"%s","Data":"AAECAwQFBgc="}\n' "$i" "${DEV[i]}" >&"${FD[APN[i]]}"
done
for ((a = 1; a <= APS; a++)); do exec {FD[a]}>&-; done
mosquitto_sub -h 127.0.0.1 -p "$GW_PORT" -i plain-sub -t 'zigbee/recvdata/#' -C "$MESSAGES" -F '%U' > "$W/plain.txt" &
PIDS+=($!)
mosquitto_sub -h 127.0.0.2 -p "$EDGE_PORT" -i online-sub -t "gateway/zigbeedev/online/$ID" -C "$MESSAGES" -F '%U' \
  > "$W/online.txt" &
PIDS+=($!)
wait_for "subscribed gw plain-sub && subscribed edge online-sub" 10
sleep 0.5

echo "1. $MESSAGES data messages ..."
for a in $(seq 1 $APS); do
  gw_pub -t "zigbee/recvdata/$(ap_mac "$a")" -l < "$W/data_$a.txt" &
done
wait_for '[ "$(wc -l < "$W/plain.txt")" -ge $MESSAGES ]' 120
wait_for '[ "$(wc -l < "$W/online.txt")" -ge $MESSAGES ] || [ "$(lost)" -gt 0 ]' 300 || true
wait_for '[ "$(count "\"Status\":1")" -eq $DEVICES ] || [ "$(lost)" -gt 0 ]' 10 || true

rate() { awk -v n="$1" 'NR == 1 { f = $1 } { l = $1 } END { if (l > f) printf "%.0f", (NR - 1) / (l - f); else print 0 }' "$2"; }
plain_rate=$(rate "$MESSAGES" "$W/plain.txt")
online_n=$(wc -l < "$W/online.txt")
# End to end: from the first message the broker delivered until the service's last online event.
first=$(head -1 "$W/plain.txt")
last=$(tail -1 "$W/online.txt")
e2e_rate=$(awk -v n="$online_n" -v f="$first" -v l="$last" 'BEGIN { printf "%.0f", n / (l - f) }')
ratio=$(awk -v a="$e2e_rate" -v b="$plain_rate" 'BEGIN { printf "%.2f", a / b }')
echo "   plain subscriber (mosquitto_sub): $plain_rate msg/s"
echo "   service, end to end:              $e2e_rate msg/s ($online_n online events, $(count '"Status":1') of $DEVICES devices online in the file)"
echo "   ratio: $ratio (target >= 0.25)"
echo "   lost: $((MESSAGES - online_n)) of $MESSAGES online events"
end_on_loss

# ---- 2. one AP with 2 000 devices ages out
mosquitto_sub -h 127.0.0.2 -p "$EDGE_PORT" -i offline-sub -t "gateway/zigbeedev/offline/$ID" -C $AP1_DEVICES -F '%U' \
  > "$W/offline.txt" &
PIDS+=($!)
wait_for "subscribed edge offline-sub" 10
echo "2. AP $(ap_mac 1) with $AP1_DEVICES devices ages out ..."
touch "$W/nobeat_1"
wait_for '[ -s "$W/offline.txt" ]' 30
deadline=$(( $(date +%s) + 20 ))
while [ "$(count '"Status":0')" -ne $AP1_DEVICES ]; do
  end_on_loss
  [ "$(date +%s)" -lt "$deadline" ] || { echo "bench: the client list never showed $AP1_DEVICES devices offline" >&2; exit 1; }
done
seen=$(now)
# The last write's own time: the file is replaced whole, so its modification
# time is when the final table was written (the poll above sees it later).
file_final=$(stat -c %.9Y "$W/tmp/zigbee_client")
wait_for '[ "$(wc -l < "$W/offline.txt")" -ge $AP1_DEVICES ] || [ "$(lost)" -gt 0 ]' 20 || true
echo "   lost: $((AP1_DEVICES - $(wc -l < "$W/offline.txt"))) of $AP1_DEVICES offline events"
end_on_loss
t0=$(head -1 "$W/offline.txt")
t_events=$(tail -1 "$W/offline.txt")
awk -v t0="$t0" -v te="$t_events" -v tf="$file_final" -v ts="$seen" 'BEGIN {
  end = te > tf ? te : tf
  printf "   last offline event after %.0f ms, file final after %.0f ms (seen by polling after %.0f ms)\n",
    (te - t0) * 1000, (tf - t0) * 1000, (ts - t0) * 1000
  printf "   total: %.0f ms (target < 1000)\n", (end - t0) * 1000
}'
echo "   file: $(count '"Status":0') offline, $(count '"Status":1') online"
