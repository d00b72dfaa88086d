#!/bin/sh
# probe-test.sh SCANSIM_RUN LLD1PROBE LIBLLD1: runs lld1probe's driver start,
# status and end and checks its output and the driver log. Runs in a private
# mount namespace.
. "${0%/*}/../lld-common/probe-lib.sh"
out=$("$probe" --library "$lib" init-driver status terminate-driver) || fail "probe exit $?: $out"
expected='driver=started
status.short=0
status.long=0
driver=terminated'
[ "$out" = "$expected" ] || fail "output differs:
$out"
logged 1 '=> InitializeDriver '
logged 1 '<= InitializeDriver ret=1'
logged 1 '=> GetScannerStatus'
logged 1 '<= GetScannerStatus '
logged 1 '=> GetScannerStatusEx'
logged 1 '<= GetScannerStatusEx '
logged 2 'ErrorCode=0'
logged 1 '=> TerminateDriver'
logged 1 '<= TerminateDriver ret=1'

# The library named by the environment; status queries after the end.
out=$(LLD1_LIBRARY="$lib" "$probe" terminate-driver status) || fail "environment: exit $?: $out"
[ "$out" = 'driver=terminated
status.short=0
status.long=0' ] || fail "environment output: $out"

"$probe" --library "$tmp/none.so" status 2> "$tmp/err" && fail "a missing library loads"
grep -q 'cannot load' "$tmp/err" || fail "missing library: $(cat "$tmp/err")"
"$probe" --library "$lib" 2> /dev/null
[ $? -eq 2 ] || fail "no command: not a usage error"
help_names 'usage: lld1probe' 'nvm-check SERIAL' 'lamp on|off|dim|state' 'scan OUTDIR' 'PGM, PPM, PBM or JPEG'
echo PASS
