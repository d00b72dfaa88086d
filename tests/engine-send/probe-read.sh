#!/bin/sh
# probe-read.sh SCANSIM_RUN LLD2PROBE LIBLLD2: read jobs through lld2probe over
# real libusb: the emulated scanner hands back the PGM it was sent with every
# byte inverted and describes it with READ 0x43. Runs in a private mount
# namespace under umockdev-wrapper.
. "${0%/*}/../lld-common/probe-lib.sh"
# Gray from the flatbed, no device JPEG; 320 pixels need no cutting stage.
sim="$run --scanner 3216:E101:SIM1 --inquiry 51:0003BF --inquiry 54:00FC3000 --inquiry 58:0258025804B0
  --inquiry 94:0032 --transcript $tmp/transcript"
params="set-param ScanMethod=0 Width=320 Length=250"
{ printf 'P5\n# sent\n320 250\n255\n'; head -c 80000 /dev/urandom; } > "$tmp/gray.pgm"
info='read.info.width=320
read.info.height=250
read.info.size=80000
read.info.bytes-per-line=320
read.info.mode=2
read.info.dri=0'

mkdir "$tmp/page"
out=$($sim -- "$probe" --library "$lib" init-driver init-device $params send "$tmp/gray.pgm" read "$tmp/page" \
  terminate-driver) || fail "read: exit $?: $out"
expected="read.callbacks=1
read.bytes=80000
read.codes=-2022
read.stop=0
$info
read.file=page-001.pgm
driver=terminated"
[ "$(printf '%s\n' "$out" | sed -n '/^read\./,$p')" = "$expected" ] || fail "read output differs:
$out"
# The page is the sent image inverted, under a header of its own.
page=$tmp/page/page-001.pgm
[ "$(head -c 15 "$page")" = "$(printf 'P5\n320 250\n255\n')" ] || fail "page header: $(head -c 15 "$page" | od -c)"
tail -c 80000 "$tmp/gray.pgm" | perl -0777 -pe '$_ = ~$_' > "$tmp/inverse"
tail -c +16 "$page" | cmp -s - "$tmp/inverse" || fail "page is not the sent image inverted"
# The device saw the description and the image, then the read's release and READ 0x43.
grep -q '^SEND 009A 0000642400000010000001400000' "$tmp/transcript" || fail "no description sent"
[ "$(grep -c '^SEND 0000 ' "$tmp/transcript")" -eq 1 ] || fail "image not sent once"
[ "$(grep -A1 '^E7' "$tmp/transcript" | grep -c '^READ 0043 ')" -eq 1 ] || fail "no READ 0x43 after a release"
logged 1 '=> QXStartRead -------> HDevice = 1'
logged 1 '<= QXStopRead ret=0'

# Without a callback nothing is delivered; the information is printed.
fresh_log
mkdir "$tmp/none"
out=$($sim -- "$probe" --library "$lib" init-driver init-device $params send "$tmp/gray.pgm" \
  read "$tmp/none" nocallback terminate-driver) || fail "read nocallback: exit $?: $out"
expected="read.callbacks=0
read.bytes=0
read.codes=
read.stop=0
$info
driver=terminated"
[ "$(printf '%s\n' "$out" | sed -n '/^read\./,$p')" = "$expected" ] || fail "read nocallback output differs:
$out"
[ -z "$(ls "$tmp/none")" ] || fail "a page was written: $(ls "$tmp/none")"
logged 1 '<= QXStopRead ret=0'
echo PASS
