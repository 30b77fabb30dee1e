#!/usr/bin/env bash
# Starts or stops the local peers that the integration tests talk to (none are needed yet).
set -euo pipefail
case "${1:-}" in
  start) ;;
  stop) ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
