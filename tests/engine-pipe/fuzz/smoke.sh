#!/bin/sh
# Short bounded fuzzing run of the JFIF writer from seeds made by cjpeg. A
# crashing input is kept as fuzz-crashes/jfif_fuzz-crash-* beside the fuzzer.
. "$(dirname "$0")/../../fuzz-smoke.sh"
printf 'P6\n21 18\n255\n' > "$work/c.ppm"
perl -e 'print pack("C*", map { ($_ * 13 + ($_ >> 5) * 71) % 256 } 0..1133)' >> "$work/c.ppm"
cjpeg -sample 2x2 -outfile "$work/c22.jpg" "$work/c.ppm"
cjpeg -grayscale -restart 1 -outfile "$work/g.jpg" "$work/c.ppm"
# Device streams cut in 256-byte strips, and bare data.
{ printf '\007\020\077'; cat "$work/c22.jpg"; } > "$work/corpus/device"
{ printf '\010\010\017'; cat "$work/g.jpg"; } > "$work/corpus/gray"
{ printf '\014\020\003'; tail -c 300 "$work/c22.jpg"; } > "$work/corpus/bare"
{ printf '\107\040\017'; cat "$work/c22.jpg"; } > "$work/corpus/own"
fuzz 5000 4096
