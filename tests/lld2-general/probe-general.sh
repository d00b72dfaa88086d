#!/bin/sh
# probe-general.sh SCANSIM_RUN LLD2PROBE LIBLLD2: the general operation and
# the calibration handshake through lld2probe against an emulated scanner:
# output, commands the scanner saw, driver log. Runs in a private mount
# namespace under umockdev-wrapper.
. "${0%/*}/../lld-common/probe-lib.sh"

# Reads, writes and a calibration of three rounds: busy, busy, finished.
fresh_log
out=$("$run" --scanner 3216:E101:SIM1 --inquiry 96:F0 --answer 9D:00000000123456 \
  --answer 6F:0000000000000003 --answer 6D:0000000001000000 --answer 6D:0000000001000000 \
  --answer 6D:0000000000000000 --transcript "$tmp/t1" -- "$probe" --library "$lib" \
  init-driver init-device general-read 22 3 1 general-read 24 2 1 general-read 9 2 4 general-read 40 2 2 \
  general-write 16400 2 42 general-write 16396 3 3412 calibrate terminate-device terminate-driver) ||
  fail "probe exit $?: $out"
expected='driver=started
handle=1
general.tag=22
general.count=1
general.data=3412
general.tag=24
general.count=1
general.data=56
general.tag=9
general.count=4
general.data=100b0a10
general.tag=40
general.count=2
general.data=0000
general.tag=16400
general.count=1
general.tag=16396
general.count=1
calibration.times=3
calibration.rounds=3
device=terminated
driver=terminated'
[ "$out" = "$expected" ] || fail "output differs:
$out"
has "$tmp/t1" 1 'SEND 009D 00000142'
has "$tmp/t1" 1 'SEND 00E1 000001061234'
has "$tmp/t1" 1 'SEND 0060 0000000800000000'
[ "$(grep -c '^READ 009D ' "$tmp/t1")" -eq 2 ] || fail "READ 0x9D not twice"
[ "$(grep -c '^READ 006D ' "$tmp/t1")" -eq 3 ] || fail "READ 0x6D not three times"
[ "$(grep -c '^READ 006F ' "$tmp/t1")" -eq 1 ] || fail "READ 0x6F not once"
logged 2 'Calibration -- busy...'
logged 1 'Calibration -- finish'
logged 1 'Need do times = 3'
for line in '  Operation=Read, Tag=22, DataType=3 , Data Count=1' 'GeneralRead:Tag 22,DataType 3, Count1' \
    '  Operation=Write, Tag=16400, DataType=2 , Data Count=1' 'GeneralSend:Tag 16400,DataType 2, Count1' \
    '<= QXGeneralOperation ret=0' '<= QXResetCalibrationData ret=0' '<= QXDoCalibrationData ret=0'; do
  grep -q -F -- "$line" "$log" || fail "log lacks '$line'"
done

# Reset operation 1: refused without inquiry byte 120 bit 0, sent with it.
fresh_log
out=$("$run" --scanner 3216:E101:SIM1 --transcript "$tmp/t2" -- "$probe" --library "$lib" \
  init-driver init-device general-write 16404 2 0102030405060708)
[ $? -eq 1 ] || fail "reset without support: exit 0"
[ "$out" = 'driver=started
handle=1
general-write failed: -2005 parameter error' ] || fail "reset without support: $out"
grep -q '^SEND 00FF' "$tmp/t2" && fail "reset without support sent 0xFF"
logged 1 'not support this function'
out=$("$run" --scanner 3216:E101:SIM1 --inquiry 120:01 --transcript "$tmp/t3" -- "$probe" --library "$lib" \
  init-driver init-device general-write 16404 2 0102030405060708) || fail "reset: $out"
has "$tmp/t3" 1 'SEND 00FF 0000010C0102030405060708'

# A start block the scanner refuses: -2020.
out=$("$run" --scanner 3216:E101:SIM1 --answer 6F:0000000000000001 --unplug-on AA:60 -- "$probe" \
  --library "$lib" init-driver init-device calibrate)
[ $? -eq 1 ] || fail "failing calibration: exit 0"
echo "$out" | grep -q -x 'calibrate failed: -2020 calibration failed' || fail "failing calibration: $out"

# Operands that are not numbers or bytes: usage, exit 2.
"$run" --scanner 3216:E101:SIM1 -- "$probe" --library "$lib" init-driver init-device general-read 9 x 4 \
  >/dev/null 2>&1
[ $? -eq 2 ] || fail "bad operand not refused"
"$run" --scanner 3216:E101:SIM1 -- "$probe" --library "$lib" init-driver init-device general-write 16400 2 4 \
  >/dev/null 2>&1
[ $? -eq 2 ] || fail "odd hex digits not refused"
echo PASS
