#!/usr/bin/env bash
# Sets up, builds and runs every test: a release build with benchmarks, then the unit tests
# once more under AddressSanitizer and UndefinedBehaviorSanitizer. The run leaves no file behind
# in the checkout: what it makes is ignored by git (build/, build-asan/, third_party/'s unpacked
# packages), and a new untracked file fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
untracked() { git status --porcelain --untracked-files=all 2>/dev/null | sed -n 's/^?? //p' || true; }
before=$(untracked)
bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
bash scripts/peers.sh start
trap 'bash scripts/peers.sh stop' EXIT
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIXHALL_SANITIZE=ON -DMIXHALL_BENCHMARKS=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE integration

left=$(comm -13 <(printf '%s\n' "$before" | sort) <(untracked | sort))
if [ -n "$left" ]; then
  printf 'test: the run left files in the checkout:\n%s\n' "$left" >&2
  exit 1
fi
