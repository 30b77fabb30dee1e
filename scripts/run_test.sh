#!/usr/bin/env bash
# scripts/run.sh started while a server's port is taken (by another run.sh's server, say): it
# names the port and ends before it sets anything up, and the local state of the run that owns
# the port (mixhall-local/local-run.env, fake-services.log) stays as it was. run.sh runs from a
# copy of its own in a scratch tree, whose setup.sh and cmake only record that they were
# reached; where a port is taken, cmake lets run.sh go on to the local state, as a finished
# build would.
# Usage: run_test.sh <checkout>. Exits 77 (skipped) without ss or python3.
set -euo pipefail
checkout=$1
command -v ss >/dev/null && command -v python3 >/dev/null || { echo "SKIP: needs ss and python3"; exit 77; }

tree=$(mktemp -d)
listener_pid=""
cleanup() {
  [ -z "$listener_pid" ] || kill "$listener_pid" 2>/dev/null || true
  rm -rf "$tree"
}
trap cleanup EXIT
mkdir -p "$tree/scripts" "$tree/configs" "$tree/mixhall-local" "$tree/bin"
cp "$checkout/scripts/run.sh" "$tree/scripts/"
printf '#!/usr/bin/env bash\ntouch "%s/setup-reached"\n' "$tree" >"$tree/scripts/setup.sh"
printf '#!/usr/bin/env bash\ntouch "%s/cmake-reached"\nexit "$CMAKE_STATUS"\n' "$tree" >"$tree/bin/cmake"
chmod +x "$tree/bin/cmake"

free_ports() {  # three distinct loopback ports that nothing listens on now
  python3 -I -S -c '
import socket
held = [socket.socket() for _ in range(3)]
for s in held:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))
'
}
listen() {  # address: a listener on a port of its own, until the test ends it; sets port
  local out="$tree/listener.port"
  rm -f "$out"
  python3 -I -S -c '
import os, socket, sys, time
s = socket.socket()
s.bind((sys.argv[1], 0))
s.listen()
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
time.sleep(600)
' "$1" "$out" &
  listener_pid=$!
  for _ in $(seq 100); do
    [ -s "$out" ] && break
    sleep 0.05
  done
  port=$(cat "$out")
}
stop_listening() {
  kill "$listener_pid"
  wait "$listener_pid" 2>/dev/null || true
  listener_pid=""
}

failures=0
fail() {
  echo "FAIL ($case_name): $*"
  failures=$((failures + 1))
}

# name | the key whose port is taken ("" for none) | listener address | where the port is set
cases=(
  "HTTP port from the environment on loopback|HTTP_PORT|127.0.0.1|env"
  "gRPC port from configs/local.env on every address|GRPC_PORT|0.0.0.0|file"
  "debug port from the environment|PPROF_PORT|127.0.0.1|env"
  "every port free|||env"
)
for c in "${cases[@]}"; do
  IFS='|' read -r case_name taken address source <<<"$c"
  printf 'S3_API_URL=127.0.0.1:1111\nGW_ADDRESSES=127.0.0.1:2222\n' >"$tree/mixhall-local/local-run.env"
  printf 'the first run'"'"'s calls\n' >"$tree/mixhall-local/fake-services.log"
  cp "$tree/mixhall-local/local-run.env" "$tree/local-run.env.before"
  cp "$tree/mixhall-local/fake-services.log" "$tree/fake-services.log.before"
  rm -f "$tree/setup-reached" "$tree/cmake-reached"
  failures_before=$failures

  read -r grpc http pprof < <(free_ports)
  declare -A ports=([GRPC_PORT]=$grpc [HTTP_PORT]=$http [PPROF_PORT]=$pprof)
  port=""
  if [ -n "$taken" ]; then
    listen "$address"
    ports[$taken]=$port
  fi
  vars=()
  sed -e '/^\(GRPC\|HTTP\|PPROF\)_PORT=/d' "$checkout/configs/local.env" >"$tree/configs/local.env"
  for key in GRPC_PORT HTTP_PORT PPROF_PORT; do
    if [ "$source" = file ] && [ "$key" = "$taken" ]; then
      echo "$key=${ports[$key]}" >>"$tree/configs/local.env"
    else
      vars+=("$key=${ports[$key]}")
    fi
  done

  status=0
  # With every port free, the build's first step ends the run before the local state.
  cmake_status=0
  [ -n "$taken" ] || cmake_status=1
  out=$(env -u GRPC_PORT -u HTTP_PORT -u PPROF_PORT "${vars[@]}" PATH="$tree/bin:$PATH" CMAKE_STATUS=$cmake_status \
    bash "$tree/scripts/run.sh" 2>&1) || status=$?
  [ -z "$taken" ] || stop_listening

  if [ -n "$taken" ]; then
    [ "$status" -eq 1 ] || fail "exit status $status, not 1"
    grep -qF "run: port $port ($taken) is taken: " <<<"$out" || fail "no line naming port $port ($taken)"
    [ ! -e "$tree/setup-reached" ] || fail "setup.sh ran although the port was taken"
    [ "$(grep -c 'is taken' <<<"$out")" -le 1 ] || fail "a free port was called taken"
  else
    [ -e "$tree/setup-reached" ] && [ -e "$tree/cmake-reached" ] || fail "run.sh stopped before the build with every port free"
    ! grep -q 'is taken' <<<"$out" || fail "a free port was called taken"
  fi
  cmp -s "$tree/local-run.env.before" "$tree/mixhall-local/local-run.env" || fail "local-run.env changed"
  cmp -s "$tree/fake-services.log.before" "$tree/mixhall-local/fake-services.log" || fail "fake-services.log changed"
  [ "$failures" -eq "$failures_before" ] || printf -- '--- run.sh said:\n%s\n' "$out"
done

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "ok: run.sh names a taken port and leaves the local state alone"
