#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the server needs.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config ccache git
  # base libraries (libboost-dev: the Boost headers, Asio and Beast for the HTTP servers, lockfree;
  # libdw-dev: the names and source lines of stack traces)
  libfmt-dev nlohmann-json3-dev libssl-dev zlib1g-dev libboost-dev libdw-dev
  # cpp-httplib: the HTTP clients and the fake agent of the tests
  libcurl4-openssl-dev libcpp-httplib-dev
  # CPU profile of the debug server; google-perftools has the reader its test checks it with
  libgoogle-perftools-dev google-perftools
  # rpc
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  # metrics (prometheus-cpp; the build links its core only)
  prometheus-cpp-dev
  # media
  libtgowt-dev libopus-dev libspeexdsp-dev libspandsp-dev wabt libwebm-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus ffmpeg opus-tools libopusfile-dev mkvtoolnix sox espeak-ng openssl
  python3 python3-grpcio python3-aiortc iproute2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node may come from another source; only install Debian's when none is there.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm packages (RNNoise build, test object store), pinned by the lockfile.
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/third_party/npm/package-lock.json" ]; then
  if [ ! -d "$here/third_party/npm/node_modules" ] || \
     [ "$here/third_party/npm/package-lock.json" -nt "$here/third_party/npm/node_modules/.package-lock.json" ]; then
    (cd "$here/third_party/npm" && npm ci --no-audit --no-fund)
  fi
fi
