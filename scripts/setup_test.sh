#!/usr/bin/env bash
# scripts/setup.sh starts no service: no package it installs, nor any package those depend on
# (as installed here), ships a systemd service or socket unit or an init script, which the
# package's installation would enable and start (Debian's prometheus package, say, starts a
# Prometheus server on port 9090). The few that do so in every Debian root and start nothing
# that listens are named below.
# Usage: setup_test.sh <checkout>. Exits 77 (skipped) without dpkg and apt.
set -euo pipefail
checkout=$1
command -v dpkg-query >/dev/null && command -v apt-cache >/dev/null || { echo "SKIP: needs dpkg and apt"; exit 77; }

# package:file, each with why it starts nothing that listens.
allowed=(
  "dpkg:/lib/systemd/system/dpkg-db-backup.service"  # the daily copy of dpkg's own state
  "procps:/etc/init.d/procps"                        # applies the sysctl settings at boot
  "x11-common:/etc/init.d/x11-common"                # makes /tmp/.X11-unix at boot
  "libpam-modules-bin:/usr/lib/systemd/system/pam_namespace.service"  # PAM's folders, once at boot
)

mapfile -t packages < <(bash "$checkout/scripts/setup.sh" --packages)
[ ${#packages[@]} -gt 10 ] || { echo "FAIL: setup.sh --packages listed ${#packages[@]} packages"; exit 1; }
# What setup.sh installs when the machine has no node of its own.
packages+=(nodejs npm)
installed=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && installed+=("$p")
done
# Their dependencies as this machine resolved them (virtual packages, "<name>", left out).
mapfile -t closure < <(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances "${installed[@]}" 2>/dev/null | grep -v '^[ <]' | sort -u)
declare -A inClosure=()
for p in "${closure[@]}"; do inClosure[${p%:*}]=1; done

failures=0
while IFS= read -r line; do
  pkg=${line%%: *}
  file=${line#*: }
  # "pkg1, pkg2: file" when several packages ship the same path.
  for p in ${pkg//,/ }; do
    p=${p%:*}
    [ -n "${inClosure[$p]:-}" ] || continue
    case " ${allowed[*]} " in *" $p:$file "*) continue ;; esac
    echo "FAIL: setup.sh installs $p, which ships $file: a service that its installation starts"
    failures=$((failures + 1))
  done
done < <(dpkg-query -S '/etc/init.d/*' '/lib/systemd/system/*.service' '/lib/systemd/system/*.socket' \
  '/usr/lib/systemd/system/*.service' '/usr/lib/systemd/system/*.socket' 2>/dev/null |
  grep -E ': /(etc/init\.d|(usr/)?lib/systemd/system)/[^/]+$' || true)

if [ "$failures" -gt 0 ]; then
  echo "(${#closure[@]} packages looked at: setup.sh's ${#installed[@]} installed ones and their dependencies)"
  exit 1
fi
echo "ok: none of the ${#closure[@]} packages that setup.sh brings starts a service"
