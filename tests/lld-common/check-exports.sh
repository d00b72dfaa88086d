#!/bin/sh
# check-exports.sh LIBRARY: the library exports only plain C names and names
# the codec functions, if at all, only weakly unless it defines them.
set -eu
lib=$1
bad=$(nm -D --defined-only "$lib" | awk 'NF == 3 { print $3 }' | grep -Ev '^[A-Za-z][A-Za-z0-9_]*$' || true)
if [ -n "$bad" ]; then
  echo "non-C names exported by $lib:"; echo "$bad"; exit 1
fi
strong=$(nm -D --undefined-only "$lib" | awk '$1 == "U" { print $2 }' |
  grep -Ex '(InitializeLib|TerminateLib|SetDebugMode|JpegDecoder|JpegEncoder|JpegCrop|JpegCropCont|FreeMemory)(@.*)?' || true)
if [ -n "$strong" ]; then
  echo "codec functions referenced strongly by $lib:"; echo "$strong"; exit 1
fi
echo "$lib: exports are C names only"
