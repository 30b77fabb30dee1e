#!/usr/bin/env bash
# Sets up, builds and runs the server on a local default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIXHALL_BENCHMARKS=OFF
cmake --build build -j "$(nproc)" --target mixhall
exec ./build/cmd/mixhall/mixhall -env configs/local.env "$@"
