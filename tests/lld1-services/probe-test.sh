#!/bin/sh
# probe-test.sh SCANSIM_RUN LLD1PROBE LIBLLD1: lld1probe reads the lamp state,
# dims the lamp, sets and reads the LED number, reads a network value, the
# flash-RAM information and a button report of an emulated generation-1
# scanner over umockdev. Runs in a private mount namespace under
# umockdev-wrapper.
. "${0%/*}/../lld-common/probe-lib.sh"
out=$("$run" --generation 1 --scanner 3216:D010:SIM1 --transcript "$tmp/t" \
  --answer A1/0A0D:00000000000007 --answer A7/000F:0102030405060708090A0B0C0D0E0F10 -- \
  "$probe" --library "$lib" init-driver init-scanner lamp state lamp dim led 3 led network-read 15 16) \
  || fail "probe exit $?: $out"
# The lamp is ready; the LED number is byte 6 of the answer; the four words
# of kind 15 come back in host order.
expected="driver=started
scanner=initialised
lamp.state=1
lamp=dim
led-set=3
led=7
network-read=04030201080706050c0b0a09100f0e0d"
[ "$out" = "$expected" ] || fail "output differs:
$out"
has "$tmp/t" 1 'SEND A0 0000 05'
has "$tmp/t" 1 'SEND A4 0000 0300000000000000'
has "$tmp/t" 1 'READ A7 000F 0102030405060708090A0B0C0D0E0F10'
logged 1 '<= LampDim ret=1'
logged 1 '  Type f, Legnth 16'

# The registered model reads flash-RAM information without the device, has
# no clock command, and a queued button report comes back; a network value
# shorter than its kind's fields is refused.
fresh_log
out=$("$run" --generation 1 --scanner 3216:D010:SIM1 --button 0102030405060708 --transcript "$tmp/t2" -- \
  "$probe" --library "$lib" init-driver init-scanner flash-info datetime buttons network-read 6 3) \
  && fail "network-read 6 3 passed: $out"
zeros() { printf "%0$(($1 * 2))d" 0; }
expected="driver=started
scanner=initialised
flash-info=010400000000ccbbaa00$(zeros 30)
datetime=sent
buttons=01020304050607$(zeros 9)
network-read failed: 151 2005"
[ "$out" = "$expected" ] || fail "second output differs:
$out"
logged 1 'Current scanner can not receieve SendDateTime. Skip this command.'
grep -q ' A8 \| A7 ' "$tmp/t2" && fail "a clock or network command: $(cat "$tmp/t2")"
echo PASS
