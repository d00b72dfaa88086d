#!/bin/sh
# probe-nvm.sh SCANSIM_RUN LLD2PROBE LIBLLD2: NVM writes, the NVM test and the
# buttons through lld2probe against an emulated scanner: output, commands the
# scanner saw, driver log. Runs in a private mount namespace under
# umockdev-wrapper.
. "${0%/*}/../lld-common/probe-lib.sh"
count() { grep -c -x -F -- "$2" "$1"; }

# Tag writes read back, a passing NVM test, a button report and no report.
out=$("$run" --scanner 3216:E101:SIM1 --button 0102030405060708 --transcript "$tmp/t1" -- "$probe" \
  --library "$lib" init-driver init-device nvm-write 4 3 d2040000 nvm-read 4 \
  nvm-write 1 4 41424344454647484950515253545556 nvm-read 1 nvm-test buttons buttons \
  terminate-device terminate-driver) || fail "probe exit $?: $out"
expected='driver=started
handle=1
nvm.written=4
nvm.tag=4
nvm.value=d2040000
nvm.written=1
nvm.tag=1
nvm.value=41424344454647484950515253545556
nvm.test=passed
buttons.version=200
buttons.size=20
buttons.report=01020304050607
buttons.version=200
buttons.size=20
buttons.report=00000000000000
device=terminated
driver=terminated'
[ "$out" = "$expected" ] || fail "output differs:
$out"
[ "$(count "$tmp/t1" 'SEND 0103 00000104000004D2')" -eq 1 ] || fail "tag 4 frame"
[ "$(count "$tmp/t1" 'SEND 0100 0000011041424344454647484950515253545556')" -eq 1 ] || fail "tag 1 frame"
[ "$(grep -c '^SEND 0085 ' "$tmp/t1")" -eq 2 ] || fail "NVM test did not write twice"
for line in ' Tag=4 Type=3 WriteToDevice=1' '<= QXWriteNVMData ret=0' '=> TestNVM -------> HDevice = 1' \
    '<= TestNVM ret=0' '=> QXReadPushButton -------> HDevice = 1' '<= QXReadPushButton ret=0'; do
  grep -q -F -- "$line" "$log" || fail "log lacks '$line'"
done

# A write-protected memory fails the test; an unknown tag is refused.
out=$("$run" --scanner 3216:E101:SIM1 --nvm-protected -- "$probe" --library "$lib" init-driver init-device nvm-test)
[ $? -eq 1 ] && [ "$(echo "$out" | tail -1)" = 'nvm-test failed: -2999 unknown error' ] ||
  fail "write-protected: $out"
out=$("$run" --scanner 3216:E101:SIM1 -- "$probe" --library "$lib" init-driver init-device nvm-write 17 1 00)
[ $? -eq 1 ] && [ "$(echo "$out" | tail -1)" = 'nvm-write failed: -2005 parameter error' ] ||
  fail "tag 17: $out"
grep -q -F 'Unknow Tag.' "$log" || fail "log lacks 'Unknow Tag.'"
"$run" --scanner 3216:E101:SIM1 -- "$probe" --library "$lib" init-driver init-device nvm-write 4 3 \
  >/dev/null 2>&1
[ $? -eq 2 ] || fail "nvm-write without a value not refused"
echo PASS
