#!/usr/bin/env bash
# Builds and runs the try-it client against the server that scripts/run.sh started: a conference
# of three tone speakers and a listener, each one's hearing written to mixhall-tryit/*.wav, and
# a mix record, fetched back from the local object store to mixhall-tryit/source.ogg. It prints
# the tone levels it measured in each file and exits 1 when a mix or the record is wrong or missing.
# Extra arguments go to the client (--seconds S, --out DIR, --target HOST:PORT, --event ID,
# --local-env FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target mixhall_tryit
args=()
# The settings scripts/run.sh gave the server: where records go and how to read them back.
if [ -f mixhall-local/local-run.env ] && [[ " $* " != *" --local-env "* ]]; then
  args+=(--local-env mixhall-local/local-run.env)
fi
exec ./build/tools/tryit/mixhall_tryit "${args[@]}" "$@"
