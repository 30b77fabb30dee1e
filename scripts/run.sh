#!/usr/bin/env bash
# Sets up, builds and runs the server on the local configuration: gRPC on 127.0.0.1:50051,
# HTTP on 127.0.0.1:8080, the debug server on 127.0.0.1:6060; Consul and the object store off.
# Variables already set in the environment win over configs/local.env; extra arguments go to
# the server. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target mixhall_server
exec ./build/cmd/mixhall/mixhall -env configs/local.env "$@"
