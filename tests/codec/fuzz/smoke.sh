#!/bin/sh
# Short bounded fuzzing run of a decoder target from a few seeds made by cjpeg and by us.
# A crashing input is kept as fuzz-crashes/NAME-crash-* beside the fuzzer (the
# run folder goes): turn it into a named regression file.
. "$(dirname "$0")/../../fuzz-smoke.sh"
printf 'P5\n19 13\n255\n' > "$work/g.pgm"
perl -e 'print pack("C*", map { ($_ * 37 + ($_ >> 4) * 91) % 256 } 0..246)' >> "$work/g.pgm"
printf 'P6\n21 18\n255\n' > "$work/c.ppm"
perl -e 'print pack("C*", map { ($_ * 13 + ($_ >> 5) * 71) % 256 } 0..1133)' >> "$work/c.ppm"
cjpeg -grayscale -restart 1 -outfile "$work/corpus/g.jpg" "$work/g.pgm"
cjpeg -sample 2x2 -optimize -outfile "$work/corpus/c22.jpg" "$work/c.ppm"
cjpeg -sample 2x1 -restart 2B -outfile "$work/corpus/c21.jpg" "$work/c.ppm"
# The exports target decodes whole images and strips up to its allocation budget: fewer runs.
case "$fuzzer" in *exports_fuzz) runs=2000 ;; *) runs=20000 ;; esac
fuzz $runs 4096
