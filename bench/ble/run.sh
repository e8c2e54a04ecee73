#!/usr/bin/env bash
# BLE benchmark: builds the service and the driver, then runs one benchmark
# against a mosquitto of its own. Needs root (private /tmp for the service).
# Optional argument: rounds of reports for the intake figure (default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh
bash scripts/build.sh vemtar ble_bench
exec build/bench/ble/ble_bench build/vemtar conf/default.conf "$@"
