#!/usr/bin/env bash
# A burst the service makes itself: a managed Zigbee list of 40 000 devices on
# the edge broker makes the service send one whitelist entry per device to the
# device's AP on the gateway broker. Prints how many of them the gateway broker
# delivered to a plain subscriber, and the time from publishing the list until
# the last one. The run ends at once when the service reports a loss (its
# Warnings), and otherwise when no entry has come for 10 s.
#
# Needs root (the service runs with a private /tmp). DEVICES (40000) may be set
# in the environment; BENCH_BUILD points at another build (for example an older
# one, with BENCH_SKIP_BUILD=1).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
trap bench_cleanup EXIT
[ -n "${BENCH_SKIP_BUILD:-}" ] || bench_build vemtar
DEVICES=${DEVICES:-40000}
APS=10

gwPort=$(bench_start_broker gw 127.0.0.1)
edgePort=$(bench_start_broker edge 127.0.0.2)
dir=$(bench_progdir service "vemtar.port=$(bench_free_port 127.0.0.1)" "loglevel.level=3" \
  "vemtar.zigbeedevlife=1000000" "vemtar.zigbeeprobeinterval=1000000" \
  "mqtt.host=127.0.0.2" "mqtt.port=$edgePort" "mqttgw.host=127.0.0.1" "mqttgw.port=$gwPort")
bench_start_vemtar "$dir"
id=$(awk -F' *= *' '$1=="identifier"{print $2; exit}' "$dir/conf/default.conf")

entries=$BENCH_TMP/whitelist.txt
mosquitto_sub -h 127.0.0.1 -p "$gwPort" -i burst-sub -t 'zigbee/whitelist/#' -F '%U' > "$entries" &
mkdir -p "$BENCH_TMP/sub" && echo $! > "$BENCH_TMP/sub/pid"
bench_wait_file "$(bench_broker_log gw)" 10 "burst-sub"
bench_wait_file "$(bench_broker_log edge)" 10 "gateway/zigbeedev/$id"

awk -v n="$DEVICES" -v aps="$APS" 'BEGIN {
  printf "{\"Oper\":0,\"Devlist\":["
  for (i = 0; i < n; i++)
    printf "%s{\"Name\":\"d%d\",\"Mac\":\"00:12:4B:00:00:%02X:%02X:%02X\",\"Devtype\":\"sensor\",\"Apmac\":\"0A:00:00:00:00:%02X\",\"StatusReportType\":0}",
      (i ? "," : ""), i, int(i / 65536), int(i / 256) % 256, i % 256, 1 + i % aps
  printf "]}"
}' > "$BENCH_TMP/devlist.json"

echo "burst: a managed list of $DEVICES Zigbee devices, one whitelist entry each to the gateway broker ..."
t0=$(date +%s.%N)
mosquitto_pub -h 127.0.0.2 -p "$edgePort" -t "gateway/zigbeedev/$id" -f "$BENCH_TMP/devlist.json"
last=-1
idle=0
while :; do
  n=$(wc -l < "$entries")
  [ "$n" -ge "$DEVICES" ] && break
  [ "$(bench_service_lost "$dir/out.log")" -gt 0 ] && break
  if [ "$n" -eq "$last" ]; then
    idle=$((idle + 1))
    [ "$idle" -ge 100 ] && break
  else
    idle=0
    last=$n
  fi
  sleep 0.1
done
sleep 0.5  # entries still on their way
n=$(wc -l < "$entries")
reported=$(bench_service_lost "$dir/out.log")
awk -v n="$n" -v total="$DEVICES" -v t0="$t0" -v reported="$reported" -v file="$entries" 'BEGIN {
  getline tl < file; while ((getline line < file) > 0) tl = line
  printf "   %d of %d whitelist entries at the gateway broker, the last %.2f s after the list; lost %d", n, total, (n ? tl - t0 : 0), total - n
  printf " (the service reported %d)\n", reported
}'
[ "$n" -ge "$DEVICES" ]
