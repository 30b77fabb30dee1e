#!/usr/bin/env bash
# Builds the server and the load bench and runs the standard loads against the real binary:
# (a) 10 events x 100 participants x 5 talkers, (b) 200 events x 6 participants x 2 talkers.
# The server is pinned to SERVER_CPUS, the load generator to BENCH_CPUS (taskset lists), so
# figures of different runs compare; the machine's load is printed beside them. Extra
# arguments go to every run (e.g. --seconds 30, --profile FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
SERVER_CPUS=${SERVER_CPUS:-2-7}
BENCH_CPUS=${BENCH_CPUS:-0-1}
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j4 --target mixhall_server mixhall_loadbench
for load in a b; do
  echo "== uptime: $(uptime)"
  ./build/tools/loadbench/mixhall_loadbench --server build/cmd/mixhall/mixhall --env configs/local.env \
    --load "$load" --server-cpus "$SERVER_CPUS" --bench-cpus "$BENCH_CPUS" "$@"
done
