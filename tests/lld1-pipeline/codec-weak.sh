#!/bin/sh
# codec-weak.sh LIBRARY: the library names each of the eight codec functions,
# and only as a weak undefined symbol.
set -eu
lib=$1
symbols=$(nm -D "$lib")
status=0
for name in InitializeLib TerminateLib SetDebugMode JpegDecoder JpegEncoder JpegCrop JpegCropCont FreeMemory; do
  kinds=$(printf '%s\n' "$symbols" | awk -v n="$name" '{ s = $NF; sub(/@.*/, "", s) } s == n { print (NF == 3 ? $2 : $1) }')
  if [ "$kinds" != "w" ]; then
    echo "$name: '$kinds' in $lib, want one weak undefined reference"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$lib: the codec functions are weak references"
exit $status
