#!/bin/sh
# probe-test.sh SCANSIM_RUN LLD1PROBE LIBLLD1: lld1probe lists two emulated
# generation-1 scanners, selects and initialises the second, and refuses an
# unknown name. Runs in a private mount namespace under umockdev-wrapper.
. "${0%/*}/../lld-common/probe-lib.sh"
out=$("$run" --generation 1 --scanner 3216:D010:G1-A --scanner 3216:D010:G1-B --transcript "$tmp/b" -- \
  "$probe" --library "$lib" init-driver list select usb:0x3216:0xD010:G1-B init-scanner device-name \
  last-status list 1 terminate-driver) || fail "probe exit $?: $out"
record() {  # record N SERIAL: the lines `list` prints for one scanner
  printf 'device%s.name=usb:0x3216:0xD010:%s\ndevice%s.vendor=Simulated\ndevice%s.model=Scanner\n' "$1" "$2" "$1" "$1"
  printf 'device%s.serial=%s\ndevice%s.vid=0x3216\ndevice%s.pid=0xD010\ndevice%s.kind=1' "$1" "$2" "$1" "$1" "$1"
}
# Both scanners in the bus's order, which need not be the order they were plugged in.
case "$out" in
  *"device1.serial=G1-A"*) listed="$(record 1 G1-A)
$(record 2 G1-B)" ;;
  *) listed="$(record 1 G1-B)
$(record 2 G1-A)" ;;
esac
expected="driver=started
devices=2
$listed
"'selected=usb:0x3216:0xD010:G1-B
scanner=initialised
device.name=usb:0x3216:0xD010:G1-B
last-status=0
devices=1
device1.name=usb:0x3216:0xD010
device1.vendor=
device1.model=
device1.serial=
device1.vid=0x3216
device1.pid=0xD010
device1.kind=1
driver=terminated'
[ "$out" = "$expected" ] || fail "output differs:
$out"
# The second scanner got the initialisation: INQUIRY twice, then the NVM.
[ "$(head -n 2 "$tmp/b")" = '12
12' ] || fail "transcript of the second scanner: $(cat "$tmp/b")"
grep -q '^READ 69 0A0D ' "$tmp/b" || fail "no NVM read: $(cat "$tmp/b")"
[ "$(wc -l < "$tmp/b")" -eq 3 ] || fail "transcript of the second scanner: $(cat "$tmp/b")"
logged 1 '=> SelectDevice  Name=usb:0x3216:0xD010:G1-B'
logged 1 '<= InitializeScanner ret=1'
logged 1 'OperatingDeviceName ret=usb:0x3216:0xD010:G1-B'

# An unknown name after the initialisation: (129, 2019), exit 1.
fresh_log
out=$("$run" --generation 1 --scanner 3216:D010:G1-A -- \
  "$probe" --library "$lib" init-driver init-scanner select usb:0x3216:0xD010:NOPE device-name)
status=$?
[ $status -eq 1 ] || fail "unknown name: exit $status: $out"
[ "$out" = 'driver=started
scanner=initialised
select failed: 129 2019' ] || fail "unknown name output: $out"

# Reset keeps the selected scanner.
out=$("$run" --generation 1 --scanner 3216:D010:G1-A --scanner 3216:D010:G1-B -- \
  "$probe" --library "$lib" init-driver select usb:0x3216:0xD010:G1-B reset device-name terminate-driver) ||
  fail "reset: exit $?: $out"
[ "$out" = 'driver=started
selected=usb:0x3216:0xD010:G1-B
scanner=reset
device.name=usb:0x3216:0xD010:G1-B
driver=terminated' ] || fail "reset output: $out"

# The longest serial the emulator takes (126 characters) is read whole and
# its name opens the scanner.
long=S$(printf '%0125d' 0)
out=$("$run" --generation 1 --scanner "3216:D010:$long" -- \
  "$probe" --library "$lib" init-driver select "usb:0x3216:0xD010:$long" init-scanner device-name) ||
  fail "126-character serial: exit $?: $out"
expect "scanner=initialised
device.name=usb:0x3216:0xD010:$long"
echo PASS
