#!/bin/sh
# probe-job.sh SCANSIM_RUN LLD2PROBE LIBLLD2: scan parameters and the job
# start and stop through lld2probe against the emulated scanner. Runs in a
# private mount namespace under umockdev-wrapper.
. "${0%/*}/../lld-common/probe-lib.sh"
# Gray, colour and lineart up to 600 dpi from every paper path; no device JPEG.
sim="$run --scanner 3216:E101:SIM1 --inquiry 51:0003BF --inquiry 54:00FC3000 --inquiry 58:0258025804B0 --inquiry 94:0032"

# The default window, one with named fields, then a job started and stopped.
out=$($sim -- "$probe" --library "$lib" \
  init-driver init-device set-param set-param XRes=150 YRes=150 Width=600 BitsPerPixel=16 \
  start-job stop-job terminate-device terminate-driver) || fail "probe exit $?: $out"
expected='driver=started
handle=1
param.PixelNum=300
param.LineNum=300
param.BytesPerLine=300
param.PixelNum=300
param.LineNum=150
param.BytesPerLine=600
job=started
job=stopped
device=terminated
driver=terminated'
[ "$out" = "$expected" ] || fail "output differs:
$out"

# A record the parameter check refuses, and names set-param does not know.
out=$($sim -- "$probe" --library "$lib" init-driver init-device set-param ScanMode=99)
[ $? -eq 1 ] || fail "refused record: exit not 1: $out"
case $out in *'set-param failed: -2005 parameter error') ;; *) fail "refused record: $out" ;; esac
for bad in Colour=1 XRes=70000 XRes=-1 XRes; do
  $sim -- "$probe" --library "$lib" init-driver init-device set-param "$bad" \
    >/dev/null 2>&1
  [ $? -eq 2 ] || fail "set-param $bad is not a usage error"
done
echo PASS
