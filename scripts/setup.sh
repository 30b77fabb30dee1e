#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the server needs, and none
# that starts a service (scripts/setup_test.sh checks it). Idempotent: when everything is
# present it only checks and returns. With --packages it prints the package list and ends.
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
  # (promtool, for the metrics checks, is unpacked below: Debian's prometheus package would
  # start a Prometheus server)
  ffmpeg opus-tools libopusfile-dev mkvtoolnix sox espeak-ng openssl
  python3 python3-grpcio python3-aiortc iproute2
)
if [ "${1:-}" = --packages ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node may come from another source; only install Debian's when none is there.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
# The shared libraries of Debian 12's Node.js 18, unpacked below for the store's test under it.
for p in libuv1 libc-ares2 libicu72 libnghttp2-14 libbrotli1; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

here=$(cd "$(dirname "$0")/.." && pwd)

# Downloads packages (never installs them) and unpacks them all into one new folder, dir.new.
unpack() {  # dir package...
  local dir=$1 debs deb
  shift
  debs=$(mktemp -d)
  # apt fetches as its own user where that user may write.
  [ "$(id -u)" -ne 0 ] || chown _apt "$debs" 2>/dev/null || true
  (cd "$debs" && apt-get download -q "$@")
  rm -rf "$dir.new"
  for deb in "$debs"/*.deb; do dpkg -x "$deb" "$dir.new"; done
  rm -rf "$debs"
}

# Debian 12's own Node.js 18 (what a fresh Debian 12 runs the store with), unpacked into
# third_party/node18 and never installed over the machine's node: pkg/s3/store_node18_test.sh
# runs the store's test with it. Its builtins load from /usr/share/nodejs, so the package's
# modules it needs come along.
node18="$here/third_party/node18"
node18_version() { apt-cache madison nodejs 2>/dev/null | awk '$3 ~ /^18\./ { print $3; exit }'; }
want=$(node18_version)
if [ -z "$want" ] && [ ! -s "$node18/version" ]; then
  $SUDO apt-get update
  want=$(node18_version)
fi
if [ -z "$want" ]; then
  [ -s "$node18/version" ] ||
    echo "setup: apt offers no Node.js 18 here; the store's test under it will be skipped" >&2
elif [ "$(cat "$node18/version" 2>/dev/null)" != "$want" ]; then
  echo "setup: unpacking Debian's Node.js $want into third_party/node18"
  unpack "$node18" "nodejs=$want" "libnode108=$want" node-acorn node-cjs-module-lexer node-undici
  # The binary looks for libnode in ../lib beside itself.
  lib=$(cd "$node18.new/usr/lib" && find . -name 'libnode.so.*' -print -quit)
  ln -s "${lib#./}" "$node18.new/usr/lib/${lib##*/}"
  echo "$want" >"$node18.new/version"
  rm -rf "$node18"
  mv "$node18.new" "$node18"
fi

# promtool from Debian's prometheus package, unpacked into third_party/promtool (the build
# looks for it there only). Installed, the package would enable and start a Prometheus server
# listening on every address at port 9090 wherever systemd runs. promtool is one static binary.
promtool="$here/third_party/promtool"
prometheus_version() { apt-cache policy prometheus 2>/dev/null | awk '$1 == "Candidate:" && $2 != "(none)" { print $2 }'; }
want=$(prometheus_version)
if [ -z "$want" ] && [ ! -x "$promtool/promtool" ]; then
  $SUDO apt-get update
  want=$(prometheus_version)
fi
if [ -z "$want" ]; then
  [ -s "$promtool/version" ] ||
    echo "setup: apt offers no prometheus package here; the metrics checks with promtool will be skipped" >&2
elif [ "$(cat "$promtool/version" 2>/dev/null)" != "$want" ] || [ ! -x "$promtool/promtool" ]; then
  echo "setup: unpacking promtool $want from Debian's prometheus package into third_party/promtool"
  unpack "$promtool" "prometheus=$want"
  rm -rf "$promtool"
  mkdir -p "$promtool"
  mv "$promtool.new/usr/bin/promtool" "$promtool/"
  rm -rf "$promtool.new"
  echo "$want" >"$promtool/version"
fi

# npm packages (RNNoise build, test object store), pinned by the lockfile. The store declares
# Node.js 20 and runs on Debian's 18 (see pkg/s3/store_node18_test.sh): npm's warning about
# that engine is expected and left out; every other line of npm's stays.
if [ -f "$here/third_party/npm/package-lock.json" ]; then
  if [ ! -d "$here/third_party/npm/node_modules" ] || \
     [ "$here/third_party/npm/package-lock.json" -nt "$here/third_party/npm/node_modules/.package-lock.json" ]; then
    (cd "$here/third_party/npm" && npm ci --no-audit --no-fund 2> >(grep -v '^npm WARN EBADENGINE' >&2))
  fi
fi
