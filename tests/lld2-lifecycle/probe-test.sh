#!/bin/sh
# probe-test.sh SCANSIM_RUN LLD2PROBE LIBLLD2: runs lld2probe against an
# emulated scanner and checks its output and the driver log. Runs in a
# private mount namespace under umockdev-wrapper.
. "${0%/*}/../lld-common/probe-lib.sh"
out=$("$run" --scanner 3216:E101:SIM1 --imprinter -- "$probe" --library "$lib" \
  init-driver list init-device ability status nvm-read 0 terminate-device terminate-driver) ||
  fail "probe exit $?: $out"
expected='driver=started
devices=1
device1.name=usb:0x3216:0xE101:SIM1
device1.vendor=Simulated
device1.model=Scanner
device1.serial=SIM1
device1.interface=usb
device1.vid=0x3216
device1.pid=0xE101
handle=1
ability.version=200
ability.size=242
ability.text1=
ability.text2=
ability.text3=
ability.interface=USB
ability.interface2=USB
ability.base_resolution=0
ability.max_width=2550
ability.capabilities=0x000000
ability.flags1=0x00000000
ability.flags2=0x00000780
ability.flags3=0x00002000
status=0
nvm.tag=0
nvm.version=200
nvm.size=261
nvm.serial=SIMNVM0001
device=terminated
driver=terminated'
[ "$out" = "$expected" ] || fail "output differs:
$out"

for line in '=> QXInitializeDriver ' '<= QXInitializeDriver ret=0' '=> QXGetDeviceList ' '******* Node 1' \
    ' DeviceName = usb:0x3216:0xE101:SIM1' ' VID = 0x3216' \
    '=> QXInitializeDevice \*\*\*\*\*\*\*> Target ID = (null)' ' \*\*\*\*\*\*\*> Get Device Handle = 1' \
    'FW NVM version = 2 , size = 261' 'NVMData.PadScanCount = 1234' 'NVMData.SN = SIMNVM0001' \
    'ImprinterStatus = 1' 'ImprinterHeadStatus = 1' '<= QXInitializeDevice ret=0' \
    '=> QXGetDeviceAbility -------> HDevice = 1' '<= QXDeviceStatus ret=0' ' Tag=0' \
    '<= QXReadNVMData ret=0' '<= QXTerminateDevice ret=0' '=> QXTerminateDriver'; do
  grep -q -- "$line" "$log" || fail "log lacks '$line'"
done

# An unknown id: -2019 and exit 1.
out=$("$run" --scanner 3216:E101:SIM1 -- "$probe" --library "$lib" init-driver init-device usb:0x0000:0x0000)
code=$?
[ $code -eq 1 ] || fail "unknown id: exit $code"
[ "$out" = 'driver=started
init-device failed: -2019 no such scanner' ] || fail "unknown id output: $out"

# A paper jam reported by status.
out=$("$run" --scanner 3216:E101:SIM1 --jam -- "$probe" --library "$lib" init-driver init-device status)
[ $? -eq 1 ] && echo "$out" | grep -q '^status failed: -2013 paper jam$' || fail "jam: $out"
help_names 'usage: lld2probe' 'imprinter-counter START LENGTH Y' 'read DIR [nocallback]' 'scan DIR' 'PGM, PPM, PBM or JPEG'
echo PASS
