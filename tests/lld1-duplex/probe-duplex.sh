#!/bin/sh
# probe-duplex.sh SCANSIM_RUN LLD1PROBE LIBLLD1: two-sided sheets of the
# registered model (duplex mode 3, its interleave unit from inquiry word
# 142-143) through lld1probe's scan over real libusb against the emulated
# scanner: each side's file holds the emulated side. Runs in a private mount
# namespace under umockdev-wrapper.
. "${0%/*}/../lld-common/probe-lib.sh"
side=90000  # the probe's record: 300 gray pixels, 300 lines
device="--generation 1 --scanner 3216:D010:SIM1 --inquiry 54:0404040404044092F4 --inquiry 142:0004"
mkdir "$tmp/out"
printf 'P5\n300 300\n255\n' > "$tmp/head"
# shellcheck disable=SC2086 # the device options are words
"$run" $device --sheets "2:$side:21" --duplex 3:4 --save-sheets "$tmp/sim" -- \
  "$probe" --library "$lib" init-driver init-scanner set-param ScanMethod=4 EnableBatchScan=1 scan "$tmp/out" \
  > "$tmp/log" 2>&1 || fail "scan: $(cat "$tmp/log")"
for sheet in 001 002; do
  for face in front rear; do
    file="$tmp/out/page-$sheet-$face.pgm"
    [ -f "$file" ] || fail "no $file: $(ls "$tmp/out") $(cat "$tmp/log")"
    head -c 15 "$file" | cmp -s - "$tmp/head" ||
      fail "$file: header $(head -c 15 "$file" | od -c | head -2)"
    tail -c "+16" "$file" | cmp -s - "$tmp/sim-$sheet-$face.raw" || fail "$file differs from the emulated side"
  done
done
[ "$(ls "$tmp/out" | wc -l)" -eq 4 ] || fail "files: $(ls "$tmp/out")"
logged 1 'Create DeMux thread'
echo PASS
