#!/bin/sh
# private-mount.sh COMMAND...: runs COMMAND in a private mount namespace, where
# tests may mount a small tmpfs (as root, or as root of a user namespace).
if [ "$(id -u)" -eq 0 ]; then exec unshare -m "$@"; fi
exec unshare -r -m "$@"
