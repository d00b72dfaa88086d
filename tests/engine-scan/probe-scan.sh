#!/bin/sh
# probe-scan.sh SCANSIM_RUN LLD2PROBE LIBLLD2: whole scan jobs through
# lld2probe's scan over real libusb against the emulated scanner: the page
# files against the emulated sheets, end of stack, page limits, block sizes,
# cancel from the callback and from a second thread, device JPEG. Runs in a
# private mount namespace under umockdev-wrapper.
. "${0%/*}/../lld-common/probe-lib.sh"
# Gray, colour and lineart up to 600 dpi from every paper path; no device JPEG.
inquiry="--inquiry 51:0003BF --inquiry 54:00FC3000 --inquiry 58:0258025804B0 --inquiry 94:0032"
# Windows of 320 pixels, on the device's pixel unit, so that no stage runs.
page=96000  # 320 x 300 pixels of 8-bit gray

# scan NAME SIM_OPTIONS... -- PROBE_ARGUMENTS...: runs the probe from device
# start to driver end with a scan into $tmp/NAME; the sheets are saved as
# $tmp/NAME/sheet-NNN-front.raw and -rear.raw. Output in $out, exit in $rc.
scan() {
  name=$1
  shift
  dir=$tmp/$name
  mkdir -p "$dir"
  set -- --scanner 3216:E101:SIM1 $inquiry --save-sheets "$dir/sheet" "$@"
  out=$($run "$@" terminate-device terminate-driver 2>&1)
  rc=$?
}
probe_args() { echo "-- $probe --library $lib init-driver init-device"; }
gray="set-param Width=320"

# same_page FILE SHEET_SIDE HEADER: FILE is HEADER then exactly the side's bytes.
same_page() {
  [ -f "$1" ] || fail "$1 missing: $out"
  head_bytes=$(printf "$3" | wc -c)
  [ "$(head -c "$head_bytes" "$1" | od -An -c)" = "$(printf "$3" | od -An -c)" ] || fail "$1: header not $3"
  [ $(($(wc -c < "$1") - head_bytes)) -eq "$(wc -c < "$2")" ] || fail "$1: size differs from $2"
  tail -c +$((head_bytes + 1)) "$1" | cmp -s - "$2" || fail "$1 differs from $2"
}

# near FILE1 FILE2: two PGM files of 8-bit gray, the same 15-byte header and
# samples at most 2 apart (the driver's codec against libjpeg-turbo's accurate
# transform, on the device's small quantisers).
near() {
  python3 -c 'import sys
a, b = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
sys.exit(len(a) != len(b) or a[:15] != b[:15] or any(abs(x - y) > 2 for x, y in zip(a[15:], b[15:])))' "$1" "$2"
}

# One gray page in one block of its size: the call, the image information,
# the file equal to the sheet, and the next call finding no paper.
scan gray --sheets 1:$page:7 $(probe_args) $gray scan "$tmp/gray" block=$page
[ $rc -eq 0 ] || fail "gray: exit $rc: $out"
expected="driver=started
handle=1
param.PixelNum=320
param.LineNum=300
param.BytesPerLine=320
call1.side=front
call1.callbacks=1
call1.bytes=$page
call1.lines=300
call1.pixels=320
call1.codes=-2022
call1.stop=0
call1.info.width=320
call1.info.height=300
call1.info.size=$page
call1.info.bytes-per-line=320
call1.info.mode=2
call1.info.dri=0
call1.file=page-001.pgm
scan.end=-2015 no paper
device=terminated
driver=terminated"
[ "$out" = "$expected" ] || fail "gray: output differs:
$out"
same_page "$tmp/gray/page-001.pgm" "$tmp/gray/sheet-001-front.raw" 'P5\n320 300\n255\n'

# Two runs of one call each take consecutive sheets: no sheet is fed past a
# run's last call.
two=$tmp/two
mkdir -p "$two/1" "$two/2"
one="$probe --library $lib init-driver init-device $gray scan"
out=$($run --scanner 3216:E101:SIM1 $inquiry --sheets 3:$page:13 --save-sheets "$two/sheet" -- sh -c \
  "$one $two/1 calls=1 terminate-device terminate-driver && $one $two/2 calls=1 terminate-device terminate-driver" 2>&1) ||
  fail "two runs: $out"
same_page "$two/1/page-001.pgm" "$two/sheet-001-front.raw" 'P5\n320 300\n255\n'
same_page "$two/2/page-001.pgm" "$two/sheet-002-front.raw" 'P5\n320 300\n255\n'

# Colour and lineart, whole pages and in one-line blocks.
for block in 0 960; do
  scan colour$block --sheets 1:288000:9 $(probe_args) $gray ScanMode=4 BitsPerPixel=24 \
    scan "$tmp/colour$block" block=$block
  [ $rc -eq 0 ] || fail "colour: exit $rc: $out"
  expect "call1.bytes=288000
call1.info.mode=4
call1.file=page-001.ppm"
  same_page "$tmp/colour$block/page-001.ppm" "$tmp/colour$block/sheet-001-front.raw" 'P6\n320 300\n255\n'
done
scan lineart --sheets 1:12000:11 $(probe_args) $gray ScanMode=0 BitsPerPixel=1 \
  scan "$tmp/lineart"
[ $rc -eq 0 ] || fail "lineart: exit $rc: $out"
expect "call1.bytes=12000
call1.info.mode=0
call1.file=page-001.pbm"
same_page "$tmp/lineart/page-001.pbm" "$tmp/lineart/sheet-001-front.raw" 'P4\n320 300\n'

# Block sizes: the whole page (delivered as it comes), one line, 7 bytes;
# each page file equal to its sheet.
for block in 0 320 7; do
  scan block$block --sheets 2:$page:13 $(probe_args) $gray scan "$tmp/block$block" block=$block
  [ $rc -eq 0 ] || fail "block $block: exit $rc: $out"
  expect "call1.bytes=$page
call1.codes=-2022
call1.stop=0
call1.info.height=300
call1.info.size=$page
call2.bytes=$page
call2.stop=0
call2.file=page-002.pgm
scan.end=-2015 no paper"
  [ $block -eq 0 ] || expect "call1.callbacks=$(( (page + block - 1) / block ))"
  for n in 001 002; do
    same_page "$tmp/block$block/page-$n.pgm" "$tmp/block$block/sheet-$n-front.raw" 'P5\n320 300\n255\n'
  done
done

# Three sheets give three files; JobPages 2 gives two calls.
scan three --sheets 3:$page:21 $(probe_args) $gray scan "$tmp/three"
[ "$(files "$tmp/three")" = "page-001.pgm page-002.pgm page-003.pgm " ] || fail "three: $(files "$tmp/three")"
for n in 001 002 003; do
  same_page "$tmp/three/page-$n.pgm" "$tmp/three/sheet-$n-front.raw" 'P5\n320 300\n255\n'
done
scan limit --sheets 3:$page:21 $(probe_args) $gray JobPages=2 scan "$tmp/limit" stop-job
[ $rc -eq 0 ] || fail "limit: exit $rc: $out"
[ "$(files "$tmp/limit")" = "page-001.pgm page-002.pgm " ] || fail "limit: $(files "$tmp/limit")"
case $out in *call3*) fail "limit: a third call: $out" ;; esac
expect "call2.stop=0
job=stopped"

# Two-sided: front and rear of three sheets, the sides read in parallel
# (mode 0), interleaved by 32 lines (mode 1), one after the other (mode 7,
# the registered model's own).
for mode in 0 1:32 7; do
  scan duplex$mode --sheets 3:$page:31 --duplex $mode $(probe_args) $gray ScanMethod=4 scan "$tmp/duplex$mode"
  [ $rc -eq 0 ] || fail "duplex $mode: exit $rc: $out"
  [ "$(files "$tmp/duplex$mode")" = "page-001-front.pgm page-001-rear.pgm page-002-front.pgm page-002-rear.pgm page-003-front.pgm page-003-rear.pgm " ] ||
    fail "duplex $mode: $(files "$tmp/duplex$mode")"
  for n in 001 002 003; do
    for side in front rear; do
      same_page "$tmp/duplex$mode/page-$n-$side.pgm" "$tmp/duplex$mode/sheet-$n-$side.raw" 'P5\n320 300\n255\n'
    done
  done
  expect "call1.side=front
call2.side=rear
call6.side=rear
call6.stop=0
call6.file=page-003-rear.pgm
scan.end=-2015 no paper"
done

# End of stack on the first of two sheets: the page reports it and the scan
# ends there, paper left or not. The job itself goes on (its I/O thread reads
# ahead): ending the device stops it first. The block reaches past the page,
# so the read-out always takes the page's end packets (a request that ends
# with the page's last byte leaves them to the page end, and the list then
# lacks the end of stack).
fresh_log
scan stack --sheets 2:$page:41 --end 8026 $(probe_args) $gray scan "$tmp/stack" block=$((page + 320))
[ $rc -eq 0 ] || fail "stack: exit $rc: $out"
expect "call1.codes=-2045 -2022
call1.stop=0
call1.file=page-001.pgm"
case $out in *scan.end*|*call2*) fail "stack: scanned on after the end of the stack: $out" ;; esac
logged 1 "QXStopJob have job stop"
same_page "$tmp/stack/page-001.pgm" "$tmp/stack/sheet-001-front.raw" 'P5\n320 300\n255\n'

# Cancel from the callback at its second block, and from a second thread
# after the second block: the page ends with -2010, no callback comes later,
# the job has ended (stop-job finds none).
for how in cancel stop; do
  fresh_log
  scan $how --sheets 3:$page:51 $(probe_args) $gray scan "$tmp/$how" block=320 $how=1:2 stop-job
  [ $rc -eq 0 ] || fail "$how: exit $rc: $out"
  expect "call1.stop=-2010
job=stopped"
  [ $how = stop ] || expect "call1.callbacks=2"
  case $out in *stray*|*call2*) fail "$how: delivery went on: $out" ;; esac
  logged 0 "QXStopJob have job stop"
done
expect "call1.second-thread=stop-scan"
[ "$(echo "$out" | sed -n 's/^call1.callbacks=//p')" -ge 2 ] || fail "stop: $out"

# Device JPEG (the model's choice for a gray page when the device offers
# it, decoded by the driver): the delivered page is libjpeg-turbo's accurate
# decoding of the device's own stream, as the transcript recorded it, within 2.
inquiry="--inquiry 51:0113BF --inquiry 54:00FC3000 --inquiry 58:0258025804B0 --inquiry 93:08 --inquiry 94:0032"
scan jpeg --sheets 2:$page:61 --transcript "$tmp/jpeg.transcript" $(probe_args) $gray scan "$tmp/jpeg" block=4096
[ $rc -eq 0 ] || fail "jpeg: exit $rc: $out"
[ "$(files "$tmp/jpeg")" = "page-001.pgm page-002.pgm " ] || fail "jpeg: $(files "$tmp/jpeg"): $out"
grep '^READ 0000 ' "$tmp/jpeg.transcript" | cut -d' ' -f3 | tr -d '\n' | xxd -r -p > "$tmp/jpeg/device.jpg"
djpeg -dct int -pnm "$tmp/jpeg/device.jpg" > "$tmp/jpeg/device.pgm" 2> "$tmp/jpeg/djpeg.err" || fail "jpeg: device stream: $(cat "$tmp/jpeg/djpeg.err")"
near "$tmp/jpeg/device.pgm" "$tmp/jpeg/page-001.pgm" || fail "jpeg: page differs from the device stream's decoding"

# At 200 dpi the device JPEG is decoded for the model's 300 x 200 scaling
# (plan 161): the page is the raw path's (plan 1) over libjpeg-turbo's
# decoding of the device's stream given back to the device as a sheet, within 2.
fresh_log
scan jpeg200 --sheets 1:$page:81 --transcript "$tmp/jpeg200.transcript" $(probe_args) $gray XRes=200 YRes=200 \
  scan "$tmp/jpeg200"
[ $rc -eq 0 ] || fail "jpeg 200 dpi: exit $rc: $out"
logged 1 " - Thread plan number = 161"
grep '^READ 0000 ' "$tmp/jpeg200.transcript" | cut -d' ' -f3 | tr -d '\n' | xxd -r -p > "$tmp/jpeg200/device.jpg"
djpeg -dct int -pnm "$tmp/jpeg200/device.jpg" | tail -c +16 | head -c 64000 > "$tmp/jpeg200/decoded.raw"
inquiry="--inquiry 51:0003BF --inquiry 54:00FC3000 --inquiry 58:0258025804B0 --inquiry 94:0032"
fresh_log
scan raw200 --sheet-file "$tmp/jpeg200/decoded.raw" $(probe_args) $gray XRes=200 YRes=200 scan "$tmp/raw200"
[ $rc -eq 0 ] || fail "raw 200 dpi: exit $rc: $out"
logged 1 " - Thread plan number = 1"
expect "call1.info.width=213
call1.info.height=200
call1.file=page-001.pgm"
near "$tmp/jpeg200/page-001.pgm" "$tmp/raw200/page-001.pgm" || fail "plan 161 page differs from plan 1's over the decoded stream"

# QXStopJob at any point of a job that keeps the imprinter's motor running
# (ExtParam0 bit 14): before the first page, inside a page from a second
# thread, between pages, after the job has ended. No hang; the stop sends the
# 0xB2 block, then switches head and motor off.
imprint="imprinter-counter 1 4 0 $gray ExtParam0=0x4000"
for point in before inside between after; do
  case $point in
    before) steps="start-job stop-job" ;;
    inside) steps="scan $tmp/imp-$point block=320 stop-job=1:2 stop-job" ;;
    between) steps="scan $tmp/imp-$point calls=1 stop-job" ;;
    after) steps="scan $tmp/imp-$point stop-job" ;;
  esac
  scan imp-$point --imprinter --sheets 2:$page:71 --transcript "$tmp/imp-$point.transcript" $(probe_args) \
    $imprint $steps
  # Between pages the stop after a whole page is a good end.
  [ $rc -eq 0 ] || fail "imprinter $point: exit $rc: $out"
  expect "job=stopped"
  blocks=$(grep -c -x 'SEND 00B2 000001000900000000' "$tmp/imp-$point.transcript")
  # Before the first page no job has started the motor.
  [ "$blocks" -eq $([ $point = before ] && echo 0 || echo 1) ] || fail "imprinter $point: $blocks 0xB2 blocks"
done

echo PASS
