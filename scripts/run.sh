#!/usr/bin/env bash
# Sets up, builds and runs the server on the local configuration (configs/local.env) with
# recordings working: gRPC on 127.0.0.1:50051, HTTP on 127.0.0.1:8080, the debug server on
# 127.0.0.1:6060, Consul off. Beside it run, on loopback ports of their own:
#   - the tests' local object store (npm @20minutes/s3rver, it checks every signature) with the
#     bucket "mixhall-records", its data in mixhall-local/s3;
#   - the fakes of the records, events, key-management and media-controller services
#     (build/tools/fakeservices): a record cannot start without a records service.
# mixhall-local/ (ignored by git) also keeps the store's credentials (s3.env, made on the first
# run), the records' local folders, the helpers' logs and local-run.env, the settings given to
# the server over configs/local.env, which scripts/tryit.sh reads. Variables already set in the
# environment win over both files; extra arguments go to the server. Ctrl-C stops the server,
# which stops its events and uploads their records first; the helpers end after it.
set -euo pipefail
cd "$(dirname "$0")/.."

# The server's ports (the environment wins over configs/local.env) must be free before this
# script sets anything up or touches mixhall-local/: a second run.sh beside a serving one would
# otherwise rewrite the first one's local-run.env and logs, then fail at the server's bind.
setting() {  # KEY: its value in the environment, else its last one in configs/local.env
  if [ -n "${!1+set}" ]; then
    printf '%s\n' "${!1}"
    return
  fi
  sed -n "s/^[[:space:]]*\(export[[:space:]]\+\)\?$1[[:space:]]*[=:][[:space:]]*//p" configs/local.env |
    tail -n 1 | sed -e 's/[[:space:]]\+#.*$//' -e "s/^\(['\"]\)\(.*\)\1$/\2/"
}
check_ports() {
  local key port listeners taken=""
  command -v ss >/dev/null || return 0  # iproute2 comes with setup.sh on a fresh machine
  for key in GRPC_PORT HTTP_PORT PPROF_PORT; do
    port=$(setting "$key")
    [[ "$port" =~ ^[0-9]+$ ]] || continue  # the server refuses the value itself
    listeners=$(ss -Hltnp "sport = :$port" 2>/dev/null | awk '{ print $4, $6 }' | paste -sd ';' -)
    if [ -n "$listeners" ]; then
      echo "run: port $port ($key) is taken: $listeners" >&2
      taken="$key=$((port + 1))"
    fi
  done
  if [ -n "$taken" ]; then
    echo "run: stop what holds it (another scripts/run.sh?) or choose another port, e.g. $taken scripts/run.sh" >&2
    exit 1
  fi
}
check_ports

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target mixhall_server mixhall_fakeservices
check_ports  # once more: the build may have taken minutes

here=$PWD
state="$here/mixhall-local"
bucket=mixhall-records
mkdir -p "$state/s3" "$state/records" "$state/speech"
umask 077
if [ ! -s "$state/s3.env" ]; then
  printf 'S3_ACCESS_KEY=local%s\nS3_SECRET_KEY=%s\n' "$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')" \
    "$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')" >"$state/s3.env"
fi
access=$(sed -n 's/^S3_ACCESS_KEY=//p' "$state/s3.env")
secret=$(sed -n 's/^S3_SECRET_KEY=//p' "$state/s3.env")

# Each helper reads a pipe that only this script writes to, and ends when that pipe closes:
# when this script ends, however it ends. Their own sessions keep the terminal's Ctrl-C away
# from them, so the store is still there while the stopping server uploads.
run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
mkfifo "$run/store.in" "$run/fakes.in"
setsid node pkg/s3/testdata/s3_server.js "$here/third_party/npm" "$state/s3" "$bucket" \
  <"$run/store.in" >"$run/store.out" 2>"$state/s3.log" &
store_pid=$!
exec 7>"$run/store.in"
# Its credentials through the pipe, not on its command line, where any process listing shows them.
printf '{"accessKey":"%s","secretKey":"%s"}\n' "$access" "$secret" >&7
setsid ./build/tools/fakeservices/mixhall_fakeservices <"$run/fakes.in" >"$run/fakes.out" 2>"$state/fake-services.log" &
fakes_pid=$!
exec 8>"$run/fakes.in"

port_of() {  # the port a helper reports in its first line: out-file pid name log
  for _ in $(seq 300); do
    if [ -s "$1" ]; then
      sed -n '1s/.*"port":\([0-9]*\).*/\1/p' "$1"
      return
    fi
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "run: $3 did not start; see $4" >&2
  exit 1
}
store_port=$(port_of "$run/store.out" "$store_pid" "the local object store" "$state/s3.log")
fakes_port=$(port_of "$run/fakes.out" "$fakes_pid" "the fake services" "$state/fake-services.log")

cat >"$state/local-run.env" <<EOF
S3_ENABLED=true
S3_API_URL=127.0.0.1:$store_port
S3_ACCESS_KEY=$access
S3_SECRET_KEY=$secret
S3_BUCKET_NAME=$bucket
GW_ADDRESSES=127.0.0.1:$fakes_port
AUDIO_RECORDS_DIR_PATH=$state/records
SPEECH_RECORDS_DIR_PATH=$state/speech
EOF
echo "run: object store on 127.0.0.1:$store_port (bucket $bucket, data in mixhall-local/s3)"
echo "run: fake records, events, key-management and media-controller services on 127.0.0.1:$fakes_port" \
  "(their calls in mixhall-local/fake-services.log)"

# The overlay as variables of the server's environment, where they win over configs/local.env;
# ones the caller set already win over the overlay.
overlay=()
while IFS='=' read -r key value; do
  [ -n "${!key+set}" ] || overlay+=("$key=$value")
done <"$state/local-run.env"
umask 022
status=0
env "${overlay[@]}" ./build/cmd/mixhall/mixhall -env configs/local.env "$@" 7>&- 8>&- || status=$?
exit "$status"
