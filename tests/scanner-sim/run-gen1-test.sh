#!/bin/sh
# run-gen1-test.sh SCANSIM_RUN GEN1_CLIENT: scansim-run's generation-1
# scanners: inquiry bytes, answers by qualifier, the NVM record kept by
# --nvm-protected, a unit without a record, the transcript, and a sheet.
set -u
run=$1 client=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/gen1-run.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

out=$("$run" --generation 1 --scanner 3216:D010:G1RUN --inquiry 8:5155454C --answer 64:0102 \
  --answer D2/0005:AABB --answer D2/0005:CCDD --nvm-protected --transcript "$tmp/t" -- \
  "$client" 3216:D010 inquiry 0 12 inquiry 1 5 sense 22 read 64 0A0D 2 read D2 0005 2 read D2 0005 2 read D2 0006 2 \
  send 85 0A0D 0102 read 69 0A0D 4) || fail "exit $?: $out"
expected='inquiry 0 06000200A00000005155454C
inquiry 2 0000000000
sense 0 70000500000000000000000025000000000000000000
read 0 0102
read 0 AABB
read 0 CCDD
read 0 0000
send 0
read 0 000004B0'
[ "$out" = "$expected" ] || fail "output differs:
$out"
transcript=$(cat "$tmp/t")
[ "$transcript" = '12
12
03
READ 64 0A0D 0102
READ D2 0005 AABB
READ D2 0005 CCDD
READ D2 0006 0000
SEND 85 0A0D 0102
READ 69 0A0D 000004B0' ] || fail "transcript differs:
$transcript"
# A sheet scanned by a feeder window: a jam with its number, the end of the
# page, the release value, and RESERVE UNIT with no sheet left.
printf '\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022\023\024' >"$tmp/sheet"
# Gray at 300 dpi, 4 pixels (16/1200 inch) wide: 5 lines of 4 bytes, the sheet.
window=00000000000000470000012C012C$(printf '%016d' 0)00000010$(printf '%014d' 0)0208$(printf '%030d' 0)F0$(printf '%04d' 0)00040005$(printf '%044d' 0)
out=$("$run" --generation 1 --scanner 3216:D010 --sheet-file "$tmp/sheet" --event 0:4:8001:3:7 --transcript "$tmp/s" -- \
  "$client" 3216:D010 window "$window" unit 16 0 unit 1B 0 read 00 0A0D 16 sense 22 read 00 0A0D 16 sense 22 \
  unit 17 1 unit 16 0 sense 22) || fail "exit $?: $out"
expected='window 0
unit 0
unit 0
read 2 0102030405060708090A0B0C0D0E0F10
sense 0 70000307000000000000000080010000000000000000
read 2 11121314000000000000000000000000
sense 0 70000000000004000000000080040000000000000000
unit 0
unit 2
sense 0 70000000000000000000000080030000000000000000'
[ "$out" = "$expected" ] || fail "sheet output differs:
$out"
[ "$(grep -c . "$tmp/s")" = 10 ] && grep -qx '17 01' "$tmp/s" || fail "release value not in the transcript:
$(cat "$tmp/s")"
"$run" --generation 3 --scanner 1:2 -- true 2>/dev/null && fail "generation 3 accepted"
# A serial a string descriptor cannot carry (over 126 characters) is refused.
long=$(printf '%0126d' 0)
"$run" --scanner "3216:D010:${long}7" -- true 2>/dev/null; status=$?
[ $status -eq 2 ] || fail "a 127-character serial: exit $status"
"$run" --scanner "3216:D010:$long" -- true || fail "a 126-character serial refused"
echo PASS
