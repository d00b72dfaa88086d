#!/bin/sh
# probe-scan.sh SCANSIM_RUN LLD1PROBE LIBLLD1: lld1probe's job commands and
# its scan over real libusb against the emulated scanner of the registered
# model. Runs in a private mount namespace under umockdev-wrapper.
. "${0%/*}/../lld-common/probe-lib.sh"
# Line art, gray 8 and 16, colour; flatbed, feeder and duplex; pixel units of 4.
device="--generation 1 --scanner 3216:D010:SIM1 --inquiry 54:0404040404044092F4"
start="--library $lib init-driver init-scanner"

# Operands the scan command refuses: a usage error before any export runs.
for words in "" "buffer=8" "$tmp buffer=0" "$tmp buffer=x" "$tmp flags=zz" "$tmp flags=100000000" \
  "$tmp cancel=0:1" "$tmp cancel=1" "$tmp end-job=1:" "$tmp end-job=:5" "$tmp pages=1"; do
  # shellcheck disable=SC2086 # the operands are words
  "$probe" --library "$lib" scan $words > "$tmp/out" 2>&1
  rc=$?
  [ $rc -eq 2 ] || fail "scan $words: exit $rc: $(cat "$tmp/out")"
done

# Job start and end with no job; a scan with no paper fails at its first side.
mkdir "$tmp/empty"
out=$("$run" $device -- "$probe" $start set-param start-job end-job scan "$tmp/empty" buffer=7 flags=80000000 \
  cancel=1:5 end-job=1:9) && fail "a scan without paper passed: $out"
[ "$out" = "driver=started
scanner=initialised
param.PixelNum=300
param.LineNum=300
job=started
job=ended
scan failed: 105 2015" ] || fail "no paper: $out"
[ -z "$(ls "$tmp/empty")" ] || fail "no paper: files $(ls "$tmp/empty")"
logged 1 '<=StartScanJob out = 1'
logged 1 '<=EndScanJob out = 1'
echo PASS
