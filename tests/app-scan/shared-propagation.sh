#!/bin/sh
# shared-propagation.sh PROGRAM: PROGRAM (mount_and_leave, guarded as every
# program ctest runs through private-mount.sh) is started in a mount namespace
# of its own made with unchanged propagation, inside one whose "/" is shared:
# it refuses in one line or mounts privately; its mount never reaches the
# namespace it came from.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then exec "$here/private-mount.sh" sh "$here/shared-propagation.sh" --inside "$@"; fi
shift
tmp=$(mktemp -d "${TMPDIR:-/tmp}/shared-propagation.XXXXXX") || { echo "FAIL: no temporary folder"; exit 1; }
trap 'umount -l "$tmp/point" 2>/dev/null; rm -rf "$tmp"' EXIT
mkdir "$tmp/point"
mount --make-rshared / || { echo "FAIL: / cannot be made shared"; exit 1; }
unshare -m --propagation unchanged "$1" "$tmp/point" >"$tmp/out" 2>&1
status=$?
if awk -v p="$tmp/point" '$5 == p { found = 1 } END { exit !found }' /proc/self/mountinfo; then
  echo "FAIL: the mount at $tmp/point reached the outer namespace (exit $status)"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  case $(head -n 1 "$tmp/out") in
    "refused: "*) ;;
    *) echo "FAIL: exit $status, neither mounted nor refused:"; cat "$tmp/out"; exit 1 ;;
  esac
  [ "$(wc -l < "$tmp/out")" -eq 1 ] || { echo "FAIL: the refusal is not one line:"; cat "$tmp/out"; exit 1; }
fi
echo PASS
