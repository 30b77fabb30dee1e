#!/usr/bin/env bash
# Builds the server and the load bench and runs the standard loads against the real binary:
# (a) 10 events x 100 participants x 5 talkers, (b) 200 events x 6 participants x 2 talkers.
# The server is pinned to SERVER_CPUS, the load generator to BENCH_CPUS (taskset lists), so
# figures of different runs compare; the machine's load is printed beside them. Extra
# arguments go to every run (e.g. --seconds 30, --profile FILE). B_EVENTS scales (b) down to
# the server's cores: its codec work is about 1 ms per event and tick, so 200 events want
# about 10 cores; 6 server cores carry about 60.
set -euo pipefail
cd "$(dirname "$0")/.."
SERVER_CPUS=${SERVER_CPUS:-2-7}
BENCH_CPUS=${BENCH_CPUS:-0-1}
B_EVENTS=${B_EVENTS:-}
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j4 --target mixhall_server mixhall_loadbench
for load in a b; do
  shape=(--load "$load")
  [ "$load" = b ] && [ -n "$B_EVENTS" ] && shape+=(--events "$B_EVENTS")
  echo "== uptime: $(uptime)"
  ./build/tools/loadbench/mixhall_loadbench --server build/cmd/mixhall/mixhall --env configs/local.env \
    "${shape[@]}" --server-cpus "$SERVER_CPUS" --bench-cpus "$BENCH_CPUS" "$@"
done
