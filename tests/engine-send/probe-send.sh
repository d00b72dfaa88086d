#!/bin/sh
# probe-send.sh SCANSIM_RUN LLD2PROBE LIBLLD2: lld2probe hands PGM, PPM and PBM
# images to the driver over the emulated scanner. Runs in a private mount
# namespace under umockdev-wrapper.
. "${0%/*}/../lld-common/probe-lib.sh"
work=$tmp
sim="$run --scanner 3216:E101:SIM1 --transcript $work/transcript"

# 300 x 250 gray (75,000 bytes: a 64 KiB piece and the rest), behind a comment;
# 4 x 2 colour at 16 bits; 10 x 3 lineart (two bytes a line).
{ printf 'P5\n# scanned\n300 250\n255\n'; head -c 75000 /dev/urandom; } > "$work/gray.pgm"
{ printf 'P6 4 2 65535\n'; head -c 48 /dev/zero; } > "$work/colour.ppm"
{ printf 'P4\n10 3\n'; printf '\377\300\000\000\125\100'; } > "$work/lineart.pbm"
out=$($sim -- "$probe" --library "$lib" init-driver init-device \
  send "$work/gray.pgm" send "$work/colour.ppm" send "$work/lineart.pbm" terminate-driver) ||
  fail "probe exit $?: $out"
expected='driver=started
handle=1
send.mode=2
send.width=300
send.height=250
send.bits=8
send.bytes=75000
send.mode=4
send.width=4
send.height=2
send.bits=48
send.bytes=48
send.mode=0
send.width=10
send.height=3
send.bits=1
send.bytes=6
driver=terminated'
[ "$out" = "$expected" ] || fail "output differs:
$out"
for line in '=> QXSendImageInfoHWProcess -------> HDevice = 1' 'AP.ImageInfo.ImageWidth   = 300' \
    '<= QXSendImageInfoHWProcess ret=0' '=> QXStartSend -------> HDevice = 1' '  size = 65536' '  size = 9464' \
    '<= QXStopSend ret=0' 'AP.ImageInfo.BitsPerPixel = 48' '  size = 6'; do
  grep -q -- "$line" "$log" || fail "log lacks '$line'"
done
# Nothing reaches the device before a read.
[ -s "$work/transcript" ] && ! grep -q '^SEND' "$work/transcript" || fail "sent at once: $(grep '^SEND' "$work/transcript")"

# A file that is no such image.
printf 'P3\n1 1\n255\n0 0 0\n' > "$work/plain.ppm"
$sim -- "$probe" --library "$lib" init-driver init-device send "$work/plain.ppm" >/dev/null 2>&1
[ $? -eq 1 ] || fail "plain PPM accepted"
echo PASS
