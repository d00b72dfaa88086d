#!/bin/sh
# map-exports.sh LIBRARY MAP: the names LIBRARY defines for the dynamic linker
# are exactly the plain names MAP lists as global.
set -eu
lib=$1 map=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/map-exports.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
sed -n '/global:/,/local:/p' "$map" | sed -e '1d;$d' -e 's/[[:space:];]//g' | grep -v '^$' | sort > "$tmp/map"
nm -D --defined-only "$lib" | awk 'NF == 3 { print $3 }' | sort > "$tmp/lib"
[ -s "$tmp/map" ] || { echo "FAIL: no global names in $map"; exit 1; }
if ! diff -u "$tmp/map" "$tmp/lib"; then
  echo "FAIL: $lib exports differ from $map"; exit 1
fi
echo "PASS: $(wc -l < "$tmp/lib") names"
