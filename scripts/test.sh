#!/usr/bin/env bash
# Builds everything and runs every test (unit, boot, fuzz); then builds
# everything again as a Debug build and runs the unit tests there, so that
# what holds in one build type only shows.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
debug=$build-debug
if [ "$(id -u)" -eq 0 ]; then bash "$top/scripts/install-deps.sh"; fi
cmake -S "$top" -B "$build" -G Ninja
cmake --build "$build"
(cd "$build" && ctest --output-on-failure -j "$(nproc)" "$@")

# The Debug build uses the zstd tree of the first one rather than fetching its own.
zstd=$(sed -n 's/^ZSTD_SOURCE_DIR:PATH=//p' "$build/CMakeCache.txt")
cmake -S "$top" -B "$debug" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZSTD_SOURCE_DIR="${zstd:-$build/zstd/zstd-src}"
cmake --build "$debug"
cd "$debug"
ctest --output-on-failure -j "$(nproc)" -L unit
