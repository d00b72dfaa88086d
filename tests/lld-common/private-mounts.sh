#!/bin/sh
# private-mounts.sh BUILD_DIR COMMAND...: runs COMMAND in a private mount
# namespace with empty /tmp, /etc/sane.d and /usr/local/etc, so tests can use
# the driver's fixed configuration paths. BUILD_DIR stays reachable when it
# lies under /tmp.
set -e
if [ "$(id -u)" -eq 0 ]; then ns="unshare -m"; else ns="unshare -r -m"; fi
exec $ns sh -c '
  set -e
  keep=$1
  shift
  mkdir -p /mnt
  mount -t tmpfs tmpfs /mnt
  mkdir /mnt/tmp
  mount --bind /tmp /mnt/tmp
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  case $keep in
    /tmp/*) mkdir -p "$keep"; mount --bind "/mnt/tmp${keep#/tmp}" "$keep" ;;
  esac
  mkdir -p /etc/sane.d /usr/local/etc
  mount -t tmpfs tmpfs /etc/sane.d
  mount -t tmpfs tmpfs /usr/local/etc
  LLD_PRIVATE_MOUNTS=1 exec "$@"' sh "$@"
