#!/bin/sh
# Runs a command in a private mount namespace with empty /tmp, /etc/sane.d and
# /usr/local/etc, so tests can use the driver's fixed configuration paths.
set -e
if [ "$(id -u)" -eq 0 ]; then ns="unshare -m"; else ns="unshare -r -m"; fi
exec $ns sh -c '
  set -e
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  mkdir -p /etc/sane.d 2>/dev/null || true
  mount -t tmpfs tmpfs /etc/sane.d
  mkdir -p /usr/local/etc
  mount -t tmpfs tmpfs /usr/local/etc
  LLD_PRIVATE_MOUNTS=1 exec "$@"' sh "$@"
