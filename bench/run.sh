#!/usr/bin/env bash
# Builds what the benchmarks need and runs every benchmark under bench/ (a folder
# with a run.sh), or only those named: bash bench/run.sh bus
set -euo pipefail
cd "$(dirname "$0")"
source ./lib.sh
trap bench_cleanup EXIT
if [ $# -eq 0 ]; then
  set -- $(for f in */run.sh; do dirname "$f"; done)
fi
echo "building ..."
bench_build vemtar benchmarks
for suite in "$@"; do
  echo "== $suite"
  BENCH_SKIP_BUILD=1 bash "./$suite/run.sh"
done
