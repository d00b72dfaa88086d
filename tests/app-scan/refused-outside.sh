#!/bin/sh
# refused-outside.sh PROGRAM...: every test program ctest runs through
# private-mount.sh, started directly, refuses before its first test in one
# line naming that command. The programs start here in a mount namespace of
# this script's own, which they share: one that did not refuse would mount
# only there. A refusal leaves nothing in TMPDIR.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then exec "$here/private-mount.sh" sh "$here/refused-outside.sh" --inside "$@"; fi
shift
tmp=$(mktemp -d "${TMPDIR:-/tmp}/refused-outside.XXXXXX") || { echo "FAIL: no temporary folder"; exit 1; }
trap 'rm -rf "$tmp"' EXIT
failed=0
mkdir "$tmp/scratch" || { echo "FAIL: no scratch folder"; exit 1; }
for program in "$@"; do
  TMPDIR="$tmp/scratch" setarch -R "$program" >"$tmp/out" 2>"$tmp/err"
  status=$?
  if [ -n "$(ls -A "$tmp/scratch")" ]; then
    echo "FAIL: $program left in TMPDIR: $(ls -A "$tmp/scratch")"
    rm -rf "$tmp/scratch"/* "$tmp/scratch"/.[!.]*
    failed=1
  fi
  line=$(head -n 1 "$tmp/err")
  case $line in
    "refused: this process shares its parent's mount namespace; run: $here/private-mount.sh "*"$program") ok=1 ;;
    *) ok=0 ;;
  esac
  if [ "$status" -eq 0 ] || [ "$ok" -eq 0 ] || [ "$(wc -l < "$tmp/err")" -ne 1 ] || grep -q -F '[ RUN      ]' "$tmp/out"; then
    echo "FAIL: $program: exit $status, stderr:"
    cat "$tmp/err"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo PASS
