# Shared start of the driver probe scripts, sourced with the script's own
# arguments SCANSIM_RUN PROBE LIBRARY. Sets run, probe, lib, a temporary
# folder $tmp (removed at exit with the driver log), a fresh driver log at
# $log (debug level 1, unbuffered) and checks of files, log and output ($out).
set -u
run=$1 probe=$2 lib=$3
fail() { echo "FAIL: $*"; exit 1; }
# In a sanitizer build the probe starts behind umockdev's preload library.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
# The log's folder is emptied only where /tmp is a tmpfs of this namespace's
# own, as the check of the build tree PROBE lies in tells (nothing from the
# environment is trusted).
build=$(dirname -- "$probe")
while [ "$build" != / ] && [ "$build" != . ] && [ ! -f "$build/CMakeCache.txt" ]; do
  build=$(dirname -- "$build")
done
# The command to run instead, with the build tree where it is known.
mounts=$(cd "$(dirname -- "$0")/../lld-common" 2>/dev/null && pwd)/private-mounts.sh
tree=BUILD_DIR
[ -f "$build/CMakeCache.txt" ] && tree=$(cd "$build" && pwd)
use="run: $mounts $tree umockdev-wrapper $0 $*"
check=$build/tests/lld-common/private_mounts_print
[ -f "$build/CMakeCache.txt" ] && [ -x "$check" ] ||
  fail "refused: no private_mounts_print in the build tree of $probe; $use"
refusal=$("$check" 2>&1) || {
  refusal=${refusal%%; run: *}
  fail "${refusal:-refused: no answer from $check}; $use"
}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/probe.XXXXXX") || fail "no temporary folder"
trap 'rm -rf "$tmp" /tmp/DrvLog' EXIT
log=/tmp/DrvLog/QXDrv.txt
fresh_log() {
  rm -rf /tmp/DrvLog
  mkdir -m 700 /tmp/DrvLog
  printf 'DebugLevel 1\nBufferedLog 0\n' > /tmp/DrvLog/Debug.conf
}
fresh_log
has() {  # has FILE COUNT TEXT: TEXT is a whole line of FILE exactly COUNT times
  n=$(grep -c -x -F -- "$3" "$1")
  [ "$n" -eq "$2" ] || fail "$1: '$3' $n times, not $2"
}
logged() {  # logged COUNT TEXT: TEXT is a whole log message exactly COUNT times
  n=$(tr -d '\r' < "$log" | awk -v t=" : $2" \
    'length($0) >= length(t) && substr($0, length($0) - length(t) + 1) == t { n++ } END { print n + 0 }')
  [ "$n" -eq "$1" ] || fail "log: '$2' $n times, not $1"
}
help_names() {  # help_names WORD...: --help, with no library to load, exits 0 naming each WORD
  out=$(LLD1_LIBRARY="$tmp/none.so" LLD2_LIBRARY="$tmp/none.so" "$probe" --help) || fail "--help: exit $?"
  for word in "$@"; do
    printf '%s\n' "$out" | grep -q -F -- "$word" || fail "--help lacks '$word': $out"
  done
}
files() {  # files DIR: the page files of DIR, one line
  (cd "$1" && ls page-* 2>/dev/null | tr '\n' ' ')
}
expect() {  # expect TEXT: $out holds TEXT's lines in order
  printf '%s\n' "$1" > "$tmp/want"
  printf '%s\n' "$out" > "$tmp/got"
  grep -x -F -f "$tmp/want" "$tmp/got" > "$tmp/seen"
  cmp -s "$tmp/want" "$tmp/seen" || fail "output lacks lines of
$1
got:
$out"
}
