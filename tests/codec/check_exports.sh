#!/bin/sh
# Checks the dynamic symbols of a library that carries the codec.
set -e
lib=$1
shared="InitializeLib TerminateLib SetDebugMode JpegDecoder JpegEncoder JpegCrop JpegCropCont FreeMemory"
others="InitializeLibEx JpegEncoderEXIF JpegDecoderEXIF GetLumetraVersion JpegCropEx JpegCropContEx"
syms=$(readelf --dyn-syms -W "$lib" | awk '$7 != "UND" && ($4 == "FUNC" || $4 == "OBJECT") {print $6, $8}')
fail=0
for name in $shared; do
  echo "$syms" | grep -qx "PROTECTED $name" || { echo "missing or not protected: $name"; fail=1; }
done
for name in $others; do
  echo "$syms" | grep -qx "DEFAULT $name" || { echo "missing: $name"; fail=1; }
done
nm -D --defined-only "$lib" | grep -E ' (jpg|LMJPG|MDBG|Memory|Allocate)' && { echo "internal names exported"; fail=1; }
count=$(nm -D --defined-only "$lib" | grep -cE ' T (InitializeLib|InitializeLibEx|TerminateLib|SetDebugMode|GetLumetraVersion|Jpeg[A-Za-z]*|FreeMemory)$')
[ "$count" -eq 14 ] || { echo "expected 14 codec exports, found $count"; fail=1; }
exit $fail
