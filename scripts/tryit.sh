#!/usr/bin/env bash
# Builds and runs the try-it client against the server that scripts/run.sh started: a conference
# of three tone speakers and a listener, each one's hearing written to mixhall-tryit/*.wav.
# Extra arguments go to the client (--seconds S, --out DIR, --target HOST:PORT, --event ID).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target mixhall_tryit
exec ./build/tools/tryit/mixhall_tryit "$@"
