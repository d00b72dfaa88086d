#!/bin/sh
# ancestor-namespace.sh PROGRAM: PROGRAM (mount_and_leave, guarded as every
# program ctest runs through private-mount.sh) is started in this script's
# mount namespace, whose "/" is shared, with a parent in another namespace:
# through nsenter, and as an orphan that a subreaper there takes over. It
# shares this script's namespace all the same: it refuses in one line naming
# this script's process, and "/" stays shared with nothing mounted.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then exec "$here/private-mount.sh" sh "$here/ancestor-namespace.sh" --inside "$@"; fi
shift
program=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ancestor-namespace.XXXXXX") || { echo "FAIL: no temporary folder"; exit 1; }
trap 'umount -l "$tmp/point" 2>/dev/null; rm -rf "$tmp"' EXIT
mkdir "$tmp/point"
ns=/proc/$$/ns/mnt
# Runs its arguments as a subreaper and ends with the status of the last
# process it reaped (an orphan outlives its parent).
reaper='
import ctypes, os, sys
if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
    sys.exit("cannot become a subreaper")
if os.fork() == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
status = 0
while True:
    try:
        _, st = os.wait()
    except ChildProcessError:
        sys.exit(status)
    status = os.WEXITSTATUS(st) if os.WIFEXITED(st) else 128 + os.WTERMSIG(st)
'
# The orphan waits (at most 10 s) until its parent, $1, has ended.
orphan='while [ "$(cut -d" " -f4 /proc/$$/stat)" = "$1" ] && [ $((n += 1)) -le 200 ]; do sleep 0.05; done
exec nsenter --mount="$2" "$3" "$4" 2>"$5"'

failed=0
# row NAME COMMAND...: COMMAND starts PROGRAM, its errors in $tmp/err.
row() {
  name=$1
  shift
  rm -f "$tmp/err"
  mount --make-rshared / || { echo "FAIL: / cannot be made shared"; exit 1; }
  "$@"
  status=$?
  refusal="refused: this process shares the mount namespace of process $$, above its parent; run: "
  if awk -v p="$tmp/point" '$5 == p { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    echo "FAIL: $name: PROGRAM mounted at $tmp/point (exit $status)"
    failed=1
    umount -l "$tmp/point"
  fi
  if ! awk '$5 == "/" && / shared:/ { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    echo "FAIL: $name: / was made private"
    failed=1
  fi
  case $(head -n 1 "$tmp/err" 2>/dev/null) in
    "$refusal"*) lines=$(wc -l < "$tmp/err") ;;
    *) lines=0 ;;
  esac
  if [ "$status" -eq 0 ] || [ "$lines" -ne 1 ]; then
    echo "FAIL: $name: exit $status, not the one line \"$refusal...\":"
    cat "$tmp/err" 2>/dev/null
    failed=1
  fi
}

row "through nsenter" unshare -m sh -c 'nsenter --mount="$1" "$2" "$3" 2>"$4"; exit $?' sh \
  "$ns" "$program" "$tmp/point" "$tmp/err"
row "as an orphan" unshare -m python3 -c "$reaper" sh -c 'sh -c "$0" sh "$$" "$@" &' "$orphan" \
  "$ns" "$program" "$tmp/point" "$tmp/err"
[ "$failed" -eq 0 ] && echo PASS
