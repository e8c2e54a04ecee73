#!/usr/bin/env bash
# The MQTT bus: (1) messages through one bus to a handler and (2) the heartbeat
# round trip of the real service with 20 managed APs, each next to a plain
# mosquitto_sub taking the same messages from the same broker.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
trap bench_cleanup EXIT
[ -n "${BENCH_SKIP_BUILD:-}" ] || bench_build vemtar benchmarks
bench=$BENCH_BUILD/bench/bus/vemtar_busbench

gwPort=$(bench_start_broker gw 127.0.0.1)
BENCH_TMP=$BENCH_TMP "$bench" bus --host 127.0.0.1 --port "$gwPort" --broker-log "$(bench_broker_log gw)" \
  --count "${BUS_COUNT:-200000}" --publishers "${BUS_PUBLISHERS:-4}"

# The edge broker must not be 127.0.0.1 or localhost, or the service would not use it.
edgePort=$(bench_start_broker edge 127.0.0.2)
dir=$(bench_progdir service \
  "vemtar.port=$(bench_free_port 127.0.0.1)" ${HB_LOGLEVEL:+"loglevel.level=$HB_LOGLEVEL"} \
  "mqtt.host=127.0.0.2" "mqtt.port=$edgePort" "mqttgw.host=127.0.0.1" "mqttgw.port=$gwPort")
bench_start_vemtar "$dir"
# BENCH_PERF="perf arguments": runs perf on the service during the heartbeat run,
# e.g. BENCH_PERF="record --call-graph dwarf -o /tmp/hb.data" or
# BENCH_PERF="stat -e context-switches,syscalls:sys_enter_futex -o /tmp/hb.txt".
if [ -n "${BENCH_PERF:-}" ]; then
  # shellcheck disable=SC2086
  perf $BENCH_PERF -p "$(cat "$dir/pid")" > /dev/null 2>&1 &
  perfPid=$!
  sleep 1
fi
BENCH_TMP=$BENCH_TMP "$bench" heartbeat --gw "127.0.0.1:$gwPort" --edge "127.0.0.2:$edgePort" \
  --id "$(awk -F' *= *' '$1=="identifier"{print $2; exit}' "$dir/conf/default.conf")" \
  --broker-log "$(bench_broker_log gw)" --service-pid "$(cat "$dir/pid")" --paused "${HB_PAUSED:-0}" --aps "${HB_APS:-20}" --count "${HB_COUNT:-5000}"
if [ -n "${BENCH_PERF:-}" ]; then
  kill -INT "$perfPid"
  wait "$perfPid" || true
fi
