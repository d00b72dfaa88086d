#!/bin/sh
# Short bounded fuzzing run of a crop export target from JPEG strips made by cjpeg
# (with a density in dots per inch), a long page and the same cut short, and from
# raw lines. A crashing input is kept as fuzz-crashes/NAME-crash-* beside the
# fuzzer: turn it into a named regression file.
. "$(dirname "$0")/../../fuzz-smoke.sh"
printf 'P5\n19 16\n255\n' > "$work/g.pgm"
perl -e 'print pack("C*", map { ($_ * 37 + ($_ >> 4) * 91) % 256 } 0..303)' >> "$work/g.pgm"
printf 'P6\n21 32\n255\n' > "$work/c.ppm"
perl -e 'print pack("C*", map { ($_ * 13 + ($_ >> 5) * 71) % 256 } 0..2015)' >> "$work/c.ppm"
cjpeg -grayscale -outfile "$work/g.jpg" "$work/g.pgm"
cjpeg -sample 2x2 -outfile "$work/c22.jpg" "$work/c.ppm"
cjpeg -sample 2x1 -restart 1 -outfile "$work/c21.jpg" "$work/c.ppm"
printf 'P5\n24 900\n255\n' > "$work/t.pgm"
perl -e 'print pack("C*", map { (($_ % 24) * 9 + int($_ / 24) * 3) % 256 } 0..21599)' >> "$work/t.pgm"
cjpeg -grayscale -outfile "$work/t.jpg" "$work/t.pgm"
head -c "$(( $(wc -c < "$work/t.jpg") * 3 / 5 ))" "$work/t.jpg" > "$work/tcut.jpg"
# Byte 0 is the run mode of the target; the JFIF density becomes 20 dots per inch.
seed() {
  perl -e 'binmode STDOUT; print chr($ARGV[0]); local $/; open(F, "<:raw", $ARGV[1]); $_ = <F>;
           substr($_, 13, 5) = pack("Cnn", 1, 20, 20); print' "$1" "$2" > "$3"
}
seed 3 "$work/g.jpg" "$work/corpus/g3"
seed 15 "$work/c22.jpg" "$work/corpus/c22"
seed 6 "$work/c21.jpg" "$work/corpus/c21"
seed 68 "$work/c22.jpg" "$work/corpus/band"
seed 0 "$work/t.jpg" "$work/corpus/tall"
seed 2 "$work/tcut.jpg" "$work/corpus/tallcut"
perl -e 'binmode STDOUT; print pack("C*", 19, 133, 7, map { ($_ * 29) % 256 } 0..1000)' > "$work/corpus/raw"
# Two pages a run make the pages target slower: fewer runs.
case "$fuzzer" in *pages_fuzz) runs=400 ;; *) runs=2000 ;; esac
fuzz $runs 8192
