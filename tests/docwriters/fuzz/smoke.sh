#!/bin/sh
# Short bounded fuzzing run of a page-check target from a few seeds: JPEGs
# made by cjpeg and jpegtran, BMPs of each header, depth and compression.
# A crashing input is kept as fuzz-crashes/NAME-crash-* beside the fuzzer
# (the run folder goes): turn it into a named regression file.
. "$(dirname "$0")/../../fuzz-smoke.sh"
case "$fuzzer" in
*jpegcheck_fuzz)
  printf 'P6\n21 18\n255\n' > "$work/c.ppm"
  perl -e 'print pack("C*", map { ($_ * 13 + ($_ >> 5) * 71) % 256 } 0..1133)' >> "$work/c.ppm"
  cjpeg -grayscale -restart 1 -outfile "$work/corpus/g.jpg" "$work/c.ppm"
  cjpeg -sample 2x2 -optimize -outfile "$work/corpus/c22.jpg" "$work/c.ppm"
  cjpeg -progressive -outfile "$work/corpus/p.jpg" "$work/c.ppm"
  jpegtran -arithmetic -outfile "$work/corpus/a.jpg" "$work/corpus/c22.jpg"
  ;;
*bmpcheck_fuzz)
  # NAME HEADER-SIZE BITS COMPRESSION PIXEL-BYTES: a 5 x 3 BMP (top-down
  # unless its header is the 12-byte one).
  bmp() {
    perl -e 'binmode STDOUT; my ($h, $bits, $comp, $n) = @ARGV; my $core = $h == 12;
      my $pal = $bits <= 8 ? ($core ? 3 : 4) << $bits : 0; my $off = 14 + $h + $pal;
      print "BM", pack("VvvV", $off + $n, 0, 0, $off);
      print $core ? pack("Vvvvv", 12, 5, 3, 1, $bits)
                  : pack("VllvvVVllVV", $h, 5, -3, 1, $bits, $comp, $n, 2835, 2835, 0, 0) . "\0" x ($h - 40);
      print "\x40" x $pal, pack("C*", map { $_ * 7 % 256 } 1..$n)' "$2" "$3" "$4" "$5" > "$work/corpus/$1"
  }
  bmp core24 12 24 0 48
  bmp info1 40 1 0 12
  bmp info8 40 8 0 24
  bmp info16 40 16 0 36
  bmp info32 40 32 0 60
  bmp v5-32 124 32 3 60
  bmp rle8 40 8 1 12
  ;;
esac
fuzz 50000 4096
