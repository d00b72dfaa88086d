#!/bin/sh
# probe-imprinter.sh SCANSIM_RUN LLD2PROBE LIBLLD2: lld2probe's imprinter
# commands against an emulated scanner: output, blocks the scanner received,
# driver log. Runs in a private mount namespace under umockdev-wrapper.
. "${0%/*}/../lld-common/probe-lib.sh"
sends() { has "$tmp/t" "$1" "$2"; }  # sends COUNT LINE: a whole transcript line COUNT times

out=$("$run" --scanner 3216:E101:SIM1 --imprinter --transcript "$tmp/t" -- "$probe" --library "$lib" \
  init-driver init-device imprinter-ability imprinter-counter 1000 6 300 terminate-device terminate-driver) ||
  fail "probe exit $?: $out"
expected='driver=started
handle=1
imprinter.version=200
imprinter.size=121
imprinter.status=0000000000000000000000000000000000000000
imprinter.value1=100000
imprinter.value2=8
imprinter.value3=120
imprinter.value4=240
imprinter.counter.start=1000
imprinter.counter.length=6
imprinter.counter.y=300
device=terminated
driver=terminated'
[ "$out" = "$expected" ] || fail "output differs:
$out"
# Counter flags, an empty glyph block, the counter fields; print nothing at the device end.
sends 1 'SEND 0203 0000010000000106'
sends 1 "SEND 0205 0000010000001D0000$(printf '%040d' 0)"
sends 1 "SEND 0202 00000100000027000003E8000000060000012C$(printf '%040d' 0)"
sends 1 'SEND 0203 0000010000000100'
[ "$(grep -c '^SEND 0207 0000010000000E' "$tmp/t")" -eq 1 ] || fail "clock block not once"
[ "$(grep -c '^SEND 0203 ' "$tmp/t")" -eq 2 ] || fail "flags blocks not twice"
for line in '=> QXGetImprinterAbility -------> HDevice = 1' '<= QXGetImprinterAbility ret=0' \
    '=> QXSetImprinterParameter -------> HDevice = 1' ' ImprinterParameter.EnableCounter = 1' \
    ' ImprinterParameter.dwCounterStartValue = 1000' ' ImprinterParameter.dwCounterYPosition = 300' \
    '<=InternalSetImprinterParameter ret=1' '<= QXSetImprinterParameter ret=0'; do
  grep -q -F -- "$line" "$log" || fail "log lacks '$line'"
done

# A device without imprinter: -2019 and exit 1.
out=$("$run" --scanner 3216:E101:SIM1 -- "$probe" --library "$lib" init-driver init-device imprinter-ability)
[ $? -eq 1 ] || fail "no imprinter: exit 0"
echo "$out" | grep -q -x 'imprinter-ability failed: -2019 no such scanner' || fail "no imprinter: $out"

# Operands that are not numbers, or too few: usage, exit 2.
for args in "1 x 3" "1 2" "1 256 3"; do
  # shellcheck disable=SC2086
  "$run" --scanner 3216:E101:SIM1 --imprinter -- "$probe" --library "$lib" init-driver init-device \
    imprinter-counter $args >/dev/null 2>&1
  [ $? -eq 2 ] || fail "imprinter-counter $args not refused"
done
echo PASS
