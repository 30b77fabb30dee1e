#!/usr/bin/env bash
# The store's own test (s3_store_test) under Debian 12's Node.js 18, whatever node this machine
# runs otherwise. Usage: store_node18_test.sh <s3_store_test> <unpacked node 18> <machine's node>
# When the machine's node is a Node.js 18 already, the test runs with it. Otherwise it takes the
# copy scripts/setup.sh unpacked from Debian's packages (third_party/node18). That node loads
# some of its builtins from /usr/share/nodejs, so the unpacked folder is bound there in a mount
# namespace of this script's own: the machine's Node.js and /usr/share/nodejs stay as they are.
# Exits 77 (skipped) when neither can run here (no unpacked copy, no mount namespace).
set -euo pipefail
store_test=$1
unpacked=$2
machine_node=$3

skip() {
  echo "SKIP: $*"
  exit 77
}

run_store_test() {  # node
  local node=$1 version out
  version=$("$node" --version)
  case "$version" in
    v18.*) ;;
    *) echo "FAIL: $node is $version, not Node.js 18"; exit 1 ;;
  esac
  echo "the store under node $version ($node)"
  # A skipped store test (no node or npm packages for it) would pass without a request made.
  out=$(MIXHALL_NODE=$node "$store_test" 2>&1) || { echo "$out"; exit 1; }
  echo "$out"
  if grep -q '^\[  SKIPPED \]' <<<"$out"; then
    echo "FAIL: the store test skipped its cases"
    exit 1
  fi
}

if [ "${MIXHALL_NODE18_NAMESPACE:-}" = 1 ]; then
  # In the private namespace: the unpacked builtins over the machine's.
  mount --bind "$unpacked/usr/share/nodejs" /usr/share/nodejs
  run_store_test "$unpacked/usr/bin/node"
  exit 0
fi

if [ -x "$machine_node" ] && [[ "$("$machine_node" --version 2>/dev/null)" == v18.* ]]; then
  run_store_test "$machine_node"
  exit 0
fi
[ -x "$unpacked/usr/bin/node" ] ||
  skip "no Node.js 18 unpacked in $unpacked (scripts/setup.sh unpacks Debian 12's there)"
# As root a mount namespace of its own; otherwise one inside a user namespace where this user
# is root, where the kernel allows that.
namespace=(unshare -m --propagation private)
[ "$(id -u)" -eq 0 ] || namespace=(unshare -r -m --propagation private)
"${namespace[@]}" true 2>/dev/null ||
  skip "no private mount namespace here (${namespace[*]} failed; run as root)"
# A machine without /usr/share/nodejs gets an empty mount point for the run.
made_mount_point=""
if [ ! -d /usr/share/nodejs ]; then
  mkdir /usr/share/nodejs 2>/dev/null || skip "no /usr/share/nodejs to bind the builtins over (run as root)"
  made_mount_point=1
fi
status=0
MIXHALL_NODE18_NAMESPACE=1 "${namespace[@]}" bash "$0" "$@" || status=$?
[ -z "$made_mount_point" ] || rmdir /usr/share/nodejs
exit "$status"
