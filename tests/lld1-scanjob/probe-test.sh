#!/bin/sh
# probe-test.sh SCANSIM_RUN LLD1PROBE LIBLLD1: lld1probe sets scan parameters
# on an emulated generation-1 scanner over umockdev (pixel units of 4, gray 4
# and 8 bits, the feeder), reads the feeder status and sends an eject; a mode
# 5 record and a gray 4 record, which the window cannot carry, are refused.
# Runs in a private mount namespace under umockdev-wrapper.
. "${0%/*}/../lld-common/probe-lib.sh"
device="--generation 1 --scanner 3216:D010:SIM1 --inquiry 54:040404040404405070"
out=$("$run" $device --transcript "$tmp/t" -- \
  "$probe" --library "$lib" init-driver init-scanner set-param adf-status eject 0x15) || fail "probe exit $?: $out"
expected="driver=started
scanner=initialised
param.PixelNum=300
param.LineNum=300
adf-status=0x00
eject=0x15"
[ "$out" = "$expected" ] || fail "output differs:
$out"
# The lamp is read, the feeder checked, the eject byte split into its fields.
has "$tmp/t" 1 'READ A0 0A0D 01'
has "$tmp/t" 1 '08'
has "$tmp/t" 1 'SEND 99 0000 05010000'
logged 1 'AP.ScanParameter.PixelNum = 300'
logged 1 '<= SetScanParameter ret=1'
logged 1 ' media check return status= 0'

for change in ScanMode=5 BitPerPixel=4; do
  fresh_log
  out=$("$run" $device -- "$probe" --library "$lib" init-driver init-scanner set-param $change) &&
    fail "$change accepted"
  [ "$out" = "driver=started
scanner=initialised
set-param failed: 151 2005" ] || fail "$change: $out"
done
logged 1 'Check Scan Parameter error = Device does not support this scan mode or bit per pixel.'
echo PASS
