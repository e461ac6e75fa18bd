#!/usr/bin/env bash
# Builds everything and runs every test (unit, boot, fuzz).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
if [ "$(id -u)" -eq 0 ]; then bash "$top/scripts/install-deps.sh"; fi
cmake -S "$top" -B "$build" -G Ninja
cmake --build "$build"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
