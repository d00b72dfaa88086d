#!/bin/sh
# probe-test.sh SCANSIM_RUN LLD1PROBE LIBLLD1: lld1probe reads the abilities
# of an emulated generation-1 scanner over umockdev, writes its formal name
# through SetNVRAMValue and reads it back, tests the NVM and checks the
# serial. Runs in a private mount namespace under umockdev-wrapper.
. "${0%/*}/../lld-common/probe-lib.sh"
zeros() { printf "%0$(($1 * 2))d" 0; }
out=$("$run" --generation 1 --scanner 3216:D010:SIM1 --transcript "$tmp/t" -- \
  "$probe" --library "$lib" init-driver init-scanner ability nvm-set 1 414243 nvm-read) || fail "probe exit $?: $out"
# The short record: product and revision texts, resolutions 600, options,
# image kinds, feeder 2550 by 4200, byte 50 bit 3 clear.
ability=53494d554c415400522031005802580258028801800000000000f609681000000101$(zeros 10)
# The emulated scanner's record in host order: counters 1200, 5400, 2100,
# 300, edges 12, -6, 8, 4, 10, -2, dates 3/14/2019 and 4/2/2019, "ABC" at 102.
nvm=b004000018150000340800002c0100000c00faff080004000a00feff03000e00e30704000200e307$(zeros 62)414243$(zeros 23)
expected="driver=started
scanner=initialised
ability.product=SIMULAT
ability.revision=R 1
ability=$ability
nvm-set=1
nvm.SN=
nvm.IdentifyInfo=
nvm.FormalName=ABC
nvm=$nvm"
[ "$out" = "$expected" ] || fail "output differs:
$out"
# Tag 1 reads the record, then sends it back with qualifier 19.
grep -q '^SEND 85 0013 ' "$tmp/t" || fail "no SEND 0x85 with qualifier 19: $(cat "$tmp/t")"
logged 1 '<= SetNVRAMValue ret=1'
logged 1 'NewNVMData.FormalName = ABC'

# The formal name is the product; a write-protected record fails the test
# and keeps its record; unit 9 is refused.
fresh_log
out=$("$run" --generation 1 --scanner 3216:D010:SIM1 --nvm-protected -- \
  "$probe" --library "$lib" init-driver init-scanner nvm-check '' ability-ex nvm-test) && fail "nvm-test passed"
expected="driver=started
scanner=initialised
nvm-check=equal
ability-ex.vendor=SIMSCAN
ability-ex.product=SIMULATED SCANNE
ability-ex.interface=USB
ability-ex.port=USB
ability-ex=53494d5343414e00$(zeros 4)53494d554c41544544205343414e4e45$(zeros 4)5220312e$(zeros 4)555342$(zeros 9)555342$(zeros 13)05807d03f78b4183$(zeros 8)f6096810580258025802580258028000$(zeros 8)0808080808080000080000080800$(zeros 11)00000408$(zeros 5)
nvm-test failed: 123 2999"
[ "$out" = "$expected" ] || fail "protected output differs:
$out"
out=$("$run" --generation 1 --scanner 3216:D010:SIM1 -- "$probe" --library "$lib" init-driver init-scanner ability 9)
[ "$out" = "driver=started
scanner=initialised
ability failed: 151 2005" ] || fail "unit 9: $out"
echo PASS
