#!/bin/sh
# probe-scan.sh SCANSIM_RUN LLD1PROBE LIBLLD1 REFERENCE: lld1probe's job
# commands and its scan over real libusb against the emulated scanner of the
# registered model: each page file against the emulated sheet run through
# the model's stage list (REFERENCE, lld1_reference_page), sheet counts, page
# limits, buffer sizes, cancel and job end. Runs in a private mount namespace
# under umockdev-wrapper.
. "${0%/*}/../lld-common/probe-lib.sh"
reference=$4
# Line art, gray 8 and 16, colour; flatbed, feeder and duplex; YCC; pixel units of 4.
inquiry="--inquiry 54:0404040404044092F4 --inquiry 128:40"
start="--library $lib init-driver init-scanner"

# Operands the scan command refuses: a usage error before any export runs.
for words in "" "buffer=8" "$tmp buffer=0" "$tmp buffer=x" "$tmp flags=zz" "$tmp flags=100000000" \
  "$tmp cancel=0:1" "$tmp cancel=1" "$tmp end-job=1:" "$tmp end-job=:5" "$tmp pages=1"; do
  # shellcheck disable=SC2086 # the operands are words
  "$probe" --library "$lib" scan $words > "$tmp/out" 2>&1
  rc=$?
  [ $rc -eq 2 ] || fail "scan $words: exit $rc: $(cat "$tmp/out")"
done

# scan NAME SIM_OPTIONS... -- PROBE_COMMANDS...: the emulated scanner with
# SIM_OPTIONS runs lld1probe from driver start; its sheets are saved as
# $tmp/NAME/sheet-NNN-front.raw. Output in $out, exit in $rc.
scan() {
  name=$1
  shift
  mkdir -p "$tmp/$name"
  out=$("$run" --generation 1 --scanner 3216:D010:SIM1 $inquiry --save-sheets "$tmp/$name/sheet" \
    --transcript "$tmp/$name.transcript" "$@" 2>&1)
  rc=$?
}
# A header of - stands for none.
# device_bytes FIELDS...: a page's bytes from the device for the caller record.
device_bytes() {
  # shellcheck disable=SC2086 # the inquiry options are words
  "$reference" - - $inquiry "$@" | sed -n 's/^device.bytes=//p'
}
stages() {  # stages FIELDS...: 1 when the model's list has stages, else 0
  # shellcheck disable=SC2086
  "$reference" - - $inquiry "$@" | sed -n 's/^stages=0$/0/p; s/^stages=[1-9].*/1/p'
}
# same_page FILE SHEET HEADER FIELDS...: FILE is HEADER, then SHEET's bytes run
# through the model's stage list for the caller record of FIELDS.
same_page() {
  file=$1 sheet=$2 header=$3
  shift 3
  [ "$header" != - ] || header=
  [ -f "$file" ] || fail "$file missing: $out"
  # shellcheck disable=SC2086
  "$reference" "$sheet" "$file.want" $inquiry "$@" > /dev/null || fail "$file: no reference"
  head_bytes=$(printf "$header" | wc -c)
  [ "$(head -c "$head_bytes" "$file" | od -An -c)" = "$(printf "$header" | od -An -c)" ] || fail "$file: header not $header"
  # 16-bit samples are in host order from the driver, high byte first in the file.
  swab=
  case $header in *65535*) swab=conv=swab ;; esac
  tail -c +$((head_bytes + 1)) "$file" | dd $swab status=none | cmp -s - "$file.want" ||
    fail "$file differs from its sheet's reference"
}

# Job start and end with no job; a scan with no paper fails at its first side.
fresh_log
scan empty -- "$probe" $start set-param start-job end-job scan "$tmp/empty" buffer=7 flags=80000000 \
  cancel=1:5 end-job=1:9
[ $rc -eq 1 ] || fail "a scan without paper: exit $rc: $out"
[ "$out" = "driver=started
scanner=initialised
param.PixelNum=300
param.LineNum=300
job=started
job=ended
scan failed: 105 2015" ] || fail "no paper: $out"
[ -z "$(files "$tmp/empty")" ] || fail "no paper: files $(files "$tmp/empty")"
logged 1 '<=StartScanJob out = 1'
logged 1 '<=EndScanJob out = 1'

# Gray, colour and line art at 300 dpi (no stage), line art at 75 dpi (gray at
# 100 dpi scaled back and made line art) and YCC 4:2:0 (colour made YCC): each
# page equal to its sheet through the model's list. Windows of 320 pixels,
# whole bytes in line art.
while read -r name header fields; do
  fields="Width=320 $fields"
  bytes=$(device_bytes $fields)
  fresh_log
  scan "$name" --sheets 1:"$bytes":5 -- "$probe" $start set-param $fields scan "$tmp/$name"
  [ $rc -eq 0 ] || fail "$name: exit $rc: $out"
  expect "page1.eop=1
page1.stop=1
scan.end=105 2015"
  case $out in *"page1.events=85 82"*|*"page1.events=87"*) ;; *) fail "$name: events: $out" ;; esac
  set -- "$tmp/$name"/page-001.*
  same_page "$1" "$tmp/$name/sheet-001-front.raw" "$header" $fields
  # The one-side image-process thread runs a list that has stages.
  logged "$(stages $fields)" 'Create ImageProcess thread'
done <<LIST
gray P5\n320\040300\n255\n
gray16 P5\n320\040300\n65535\n BitPerPixel=16
colour P6\n320\040300\n255\n ScanMode=4 BitPerPixel=24
lineart P4\n320\040300\n ScanMode=0 BitPerPixel=1
lineart75 P4\n80\04075\n ScanMode=0 BitPerPixel=1 XRes=75 YRes=75
ycc - ScanMode=6 BitPerPixel=12
LIST

# The flatbed: one side from the glass, no paper check, no further side.
mkdir -p "$tmp/flatbed"
head -c 96000 /dev/urandom > "$tmp/flatbed/glass.raw"
scan flatbed --paper-file "$tmp/flatbed/glass.raw" --paper-file "$tmp/flatbed/glass.raw" -- \
  "$probe" $start set-param Width=320 ScanMethod=0 scan "$tmp/flatbed"
[ $rc -eq 0 ] || fail "flatbed: exit $rc: $out"
[ "$(files "$tmp/flatbed")" = "page-001.pgm " ] || fail "flatbed: $(files "$tmp/flatbed"): $out"
case $out in *page2*|*scan.end*) fail "flatbed: a second side: $out" ;; esac
same_page "$tmp/flatbed/page-001.pgm" "$tmp/flatbed/glass.raw" 'P5\n320\040300\n255\n' Width=320 ScanMethod=0

# Three sheets give three files; byPagesThisJob 2 gives two.
for pages in 0 2; do
  scan pages$pages --sheets 3:96000:11 -- "$probe" $start set-param Width=320 byPagesThisJob=$pages scan "$tmp/pages$pages"
  [ $rc -eq 0 ] || fail "byPagesThisJob $pages: exit $rc: $out"
  want="page-001.pgm page-002.pgm page-003.pgm "
  [ $pages = 0 ] || want="page-001.pgm page-002.pgm "
  [ "$(files "$tmp/pages$pages")" = "$want" ] || fail "byPagesThisJob $pages: $(files "$tmp/pages$pages"): $out"
  for n in 001 002 003; do
    [ ! -f "$tmp/pages$pages/page-$n.pgm" ] ||
      same_page "$tmp/pages$pages/page-$n.pgm" "$tmp/pages$pages/sheet-$n-front.raw" 'P5\n320\040300\n255\n' Width=320
  done
done
expect "page2.stop=1
page2.file=page-002.pgm"
case $out in *page3*|*scan.end*) fail "byPagesThisJob 2: $out" ;; esac

# Buffers of 1 byte, 7 bytes (with progress calls), a line and 1 MiB: the
# same pages from two sheets of 64 x 60 pixels. The log is off: a read
# writes a dozen lines.
printf 'DebugLevel 0\n' > /tmp/DrvLog/Debug.conf
for buffer in 1 7 64 1048576; do
  flags=0
  [ $buffer != 7 ] || flags=80000000
  scan buffer$buffer --sheets 2:3840:13 -- "$probe" $start set-param Width=64 Length=60 \
    scan "$tmp/buffer$buffer" buffer=$buffer flags=$flags
  [ $rc -eq 0 ] || fail "buffer $buffer: exit $rc: $out"
  # The page end comes with the read after the last byte, or the last short one.
  expect "page1.reads=$((3840 / buffer + 1))
page1.bytes=3840
page1.eop=1
page2.bytes=3840
page2.eop=1
scan.end=105 2015"
  for n in 001 002; do
    same_page "$tmp/buffer$buffer/page-$n.pgm" "$tmp/buffer$buffer/sheet-$n-front.raw" 'P5\n64\04060\n255\n' \
      Width=64 Length=60
  done
  # A progress call after each step that placed bytes: at least one a read.
  progress=$(echo "$out" | sed -n 's/^page1.progress=//p')
  [ $buffer != 7 ] || [ "${progress:-0}" -ge 549 ] || fail "progress calls: $out"
done

# Cancel from a second thread after the first 64 KiB of a page the link
# delivers slowly: a later read returns 0 with (159, 2010), the sheet is
# released with control value 1, no sheet is reserved after it and the job
# has ended (end-job finds none).
long="Width=320 Length=3000"
fresh_log
scan cancel --sheets 3:960000:15 --throttle 4000000 -- "$probe" $start set-param $long \
  scan "$tmp/cancel" cancel=1:65536 end-job
[ $rc -eq 0 ] || fail "cancel: exit $rc: $out"
expect "page1.cancel=65536
page1.stop=1
job=ended"
echo "$out" | grep -q -x 'page1.read[0-9]*=159 2010' || fail "cancel: no read with (159, 2010): $out"
case $out in *page2*|*scan.end*) fail "cancel: scanned on: $out" ;; esac
has "$tmp/cancel.transcript" 1 16
has "$tmp/cancel.transcript" 1 '17 01'
logged 0 'EndScanJob have job stop'

# EndScanJob in the middle of a page: the page ends with (159, 2010), its
# sheet released with control value 1, no sheet reserved after it. Between
# two pages of a batch job: the first sheet released as read, at most the
# sheet the IO thread had begun after it. Either way the job ends there and
# the next EndScanJob finds none.
for point in mid between; do
  fresh_log
  if [ $point = mid ]; then at=1:65536 batch=; else at=1:9999999 batch=EnableBatchScan=1; fi
  scan end-$point --sheets 3:960000:17 --throttle 4000000 -- "$probe" $start set-param $long $batch \
    scan "$tmp/end-$point" end-job=$at end-job
  [ $rc -eq 0 ] || fail "end-job $point: exit $rc: $out"
  expect "job=ended"
  case $out in *page2*|*scan.end*) fail "end-job $point: scanned on: $out" ;; esac
  logged 1 'EndScanJob have job stop'
  reserved=$(grep -c -x 16 "$tmp/end-$point.transcript")
  if [ $point = mid ]; then
    expect "page1.end-job=159 2010"
    case $out in *page1.stop*) fail "end-job mid: a StopScan before it: $out" ;; esac
    [ "$reserved" -eq 1 ] || fail "end-job mid: $reserved sheets reserved"
    has "$tmp/end-$point.transcript" 1 '17 01'
  else
    expect "page1.bytes=960000
page1.stop=1"
    [ "$reserved" -le 2 ] || fail "end-job between: $reserved sheets reserved"
    has "$tmp/end-$point.transcript" 1 '17 00'
  fi
done

# A second scan starts a new job, which takes the next sheet.
fresh_log
mkdir -p "$tmp/again/a" "$tmp/again/b"
scan again --sheets 2:96000:19 -- "$probe" $start set-param Width=320 byPagesThisJob=1 \
  scan "$tmp/again/a" scan "$tmp/again/b"
[ $rc -eq 0 ] || fail "second scan: exit $rc: $out"
logged 2 '<=StartJob() ret=1'
same_page "$tmp/again/a/page-001.pgm" "$tmp/again/sheet-001-front.raw" 'P5\n320\040300\n255\n' Width=320
same_page "$tmp/again/b/page-001.pgm" "$tmp/again/sheet-002-front.raw" 'P5\n320\040300\n255\n' Width=320
echo PASS
