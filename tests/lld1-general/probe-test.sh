#!/bin/sh
# probe-test.sh SCANSIM_RUN LLD1PROBE LIBLLD1: lld1probe's general reads and
# writes against an emulated generation-1 scanner over umockdev: the product
# text, the MICR switch written and read back, a device tag both ways and a
# device table. Runs in a private mount namespace under umockdev-wrapper.
. "${0%/*}/../lld-common/probe-lib.sh"
out=$("$run" --generation 1 --scanner 3216:D010:SIM1 -- "$probe" --library "$lib" \
  init-driver init-scanner general-read 10 2 16 general-write 0x400B 2 01 general-read 0x400B 2 1) ||
  fail "probe exit $?: $out"
expected="driver=started
scanner=initialised
general.tag=10
general.count=16
general.data=53494d554c41544544205343414e4e00
general.tag=16395
general.count=1
general.tag=16395
general.count=1
general.data=01"
[ "$out" = "$expected" ] || fail "output differs:
$out"
logged 1 'Send Enable Micr data=1'
logged 3 '<=GeneralOprtaion ret=1'

# Device tag 0x1234 both ways (inquiry byte 128 bit 3) and table 0x4017
# (byte 159 bit 4): the bytes on the wire are big-endian.
fresh_log
out=$("$run" --generation 1 --scanner 3216:D010:SIM1 --inquiry 128:08 --inquiry 159:10 \
  --answer D2/1234:01020304 --transcript "$tmp/t" -- "$probe" --library "$lib" init-driver init-scanner \
  general-read 0x1234 3 2 general-write 0x1234 4 0a0b0c0d general-write 0x4017 2 01020304) ||
  fail "probe exit $?: $out"
expected="driver=started
scanner=initialised
general.tag=4660
general.count=2
general.data=02010403
general.tag=4660
general.count=1
general.tag=16407
general.count=4"
[ "$out" = "$expected" ] || fail "device tags differ:
$out"
has "$tmp/t" 1 'READ D2 1234 01020304'
has "$tmp/t" 1 'SEND D2 1234 0D0C0B0A'
has "$tmp/t" 1 'SEND 6E 0000 04030201'

# A device gone during a device tag: the transport's pair.
out=$("$run" --generation 1 --scanner 3216:D010:SIM1 --inquiry 128:08 --unplug-on 28:D2 -- "$probe" \
  --library "$lib" init-driver init-scanner general-read 0x1234 2 4)
[ $? -eq 1 ] || fail "unplugged read: exit 0"
echo "$out" | grep -q -x 'general-read failed: 250 2023' || fail "unplugged read: $out"

# Operands that are not numbers or bytes: usage, exit 2.
for args in "general-read 10 x 4" "general-write 0x400B 2 1" "general-read 0x10000 2 1" "general-read 10 2"; do
  # shellcheck disable=SC2086 # the operands are words
  "$run" --generation 1 --scanner 3216:D010:SIM1 -- "$probe" --library "$lib" init-driver $args >/dev/null 2>&1
  [ $? -eq 2 ] || fail "'$args' not refused"
done
echo PASS
