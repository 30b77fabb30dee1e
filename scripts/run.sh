#!/usr/bin/env bash
# Sets up, builds and runs the server on a local default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
if [ -x build/cmd/mixhall/mixhall ]; then
  exec ./build/cmd/mixhall/mixhall -env configs/local.env "$@"
fi
echo "mixhall: the engine is built, but the process entry point (gRPC control service, HTTP" >&2
echo "endpoints) does not exist yet, so there is no server to start. scripts/test.sh runs the tests." >&2
