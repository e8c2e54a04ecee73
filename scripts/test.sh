#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test (unit, integration, end-to-end).
# Extra arguments go to ctest, e.g. `-L unit` for the fast ones only.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
cd build
ctest --output-on-failure -j2 "$@"
