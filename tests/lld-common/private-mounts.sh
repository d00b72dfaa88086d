#!/bin/sh
# private-mounts.sh BUILD_DIR COMMAND...: runs COMMAND in a private mount
# namespace with empty /tmp, /etc/sane.d and /usr/local/etc, so tests can use
# the driver's fixed configuration paths. The source tree, BUILD_DIR and
# TMPDIR stay reachable when they lie under /tmp, with any mounts below them.
# Tests that empty those folders check the mounts themselves (PrivateMounts.h;
# the probe scripts run the build tree's private_mounts_print).
set -e
src=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" -eq 0 ]; then ns="unshare -m"; else ns="unshare -r -m"; fi
exec $ns sh -c '
  set -e
  src=$1 build=$(cd "$2" && pwd)
  shift 2
  mkdir -p /mnt
  mount -t tmpfs tmpfs /mnt
  mkdir /mnt/tmp
  mount --rbind /tmp /mnt/tmp
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  for keep in "$src" "$build" "${TMPDIR:-}"; do
    case $keep in
      /tmp/*) mkdir -p "$keep"; mount --rbind "/mnt/tmp${keep#/tmp}" "$keep" ;;
    esac
  done
  mkdir -p /etc/sane.d /usr/local/etc
  mount -t tmpfs tmpfs /etc/sane.d
  mount -t tmpfs tmpfs /usr/local/etc
  LLD_PRIVATE_MOUNTS=1 exec "$@"' sh "$src" "$@"
