#!/bin/sh
# run-script.sh: scripts/run, copied into a tree of its own whose install-deps,
# build and program only note that they ran, as a user who is not root (an
# `id` on a PATH that holds only the tools the script uses): without sudo and
# without SCANAPP_ROOT it refuses before building, in one line saying what to
# do; with SCANAPP_ROOT, or with sudo, it builds and starts the program.
set -u
src=$(cd "$(dirname "$0")/../.." && pwd)
conf=/opt/printer/quelmarscanner/main/quelmarconfig
if [ -d "$conf" ]; then echo "SKIP: $conf exists here: nothing needs root"; exit 0; fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/run-script.XXXXXX") || { echo "FAIL: no temporary folder"; exit 1; }
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/sudo"
for tool in bash dirname mkdir cat cp; do ln -s "$(command -v "$tool")" "$tmp/bin/$tool"; done
printf '#!/bin/sh\necho 1000\n' > "$tmp/bin/id"
printf '#!/bin/sh\necho "sudo $*" >> "%s/ran"\n' "$tmp" > "$tmp/sudo/sudo"
chmod +x "$tmp/bin/id" "$tmp/sudo/sudo"

failed=0
# row NAME PATH SCANAPP_ROOT STATUS RAN: the run's exit status and the steps
# that ran, one a line ("" none).
row() {
  rm -rf "$tmp/tree" "$tmp/root" "$tmp/ran"
  mkdir -p "$tmp/tree/scripts" "$tmp/tree/tests/sane" "$tmp/tree/build/source"
  cp "$src/scripts/run" "$tmp/tree/scripts/run"
  cp "$src/tests/sane/test.conf" "$tmp/tree/tests/sane/"
  for step in scripts/install-deps scripts/build build/source/scanapp; do
    printf '#!/bin/sh\necho %s >> "%s/ran"\n' "$step" "$tmp" > "$tmp/tree/$step"
    chmod +x "$tmp/tree/$step"
  done
  env -i PATH="$2" HOME="$tmp" QT_QPA_PLATFORM=offscreen ${3:+SCANAPP_ROOT="$3"} \
    "$tmp/tree/scripts/run" >"$tmp/out" 2>"$tmp/err"
  status=$?
  ran=$(cat "$tmp/ran" 2>/dev/null)
  if [ "$status" -ne "$4" ] || [ "$ran" != "$5" ]; then
    echo "FAIL: $1: exit $status, ran:"
    printf '%s\n' "$ran"
    cat "$tmp/err"
    failed=1
  fi
}

row "no sudo, no SCANAPP_ROOT" "$tmp/bin" "" 1 ""
lines=$(wc -l < "$tmp/err")
case $(cat "$tmp/err") in
  "run: only root can make $conf: run as root, install sudo, or set SCANAPP_ROOT"*) ;;
  *) lines=0 ;;
esac
[ "$lines" -eq 1 ] || { echo "FAIL: the refusal is not the one line:"; cat "$tmp/err"; failed=1; }

row "no sudo, SCANAPP_ROOT set" "$tmp/bin" "$tmp/root" 0 "scripts/install-deps
scripts/build
build/source/scanapp"
[ -d "$tmp/root$conf" ] || { echo "FAIL: $tmp/root$conf not made"; failed=1; }

row "sudo" "$tmp/bin:$tmp/sudo" "" 0 "scripts/install-deps
scripts/build
sudo mkdir -p $conf
sudo chown 1000:1000 $conf
build/source/scanapp"

[ "$failed" -eq 0 ] && echo PASS
