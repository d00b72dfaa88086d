#!/bin/sh
# Short bounded fuzzing run of a docwriters target from a few seeds: JPEGs
# made by cjpeg and jpegtran, BMPs of each header, depth, compression and
# colour masks, a PNG, a TIFF and a run-length TGA made by ImageMagick. A
# crashing input is kept as fuzz-crashes/NAME-crash-* beside the fuzzer (the
# run folder goes): turn it into a named regression file.
. "$(dirname "$0")/../../fuzz-smoke.sh"
# The targets' own files go in the run folder.
export TMPDIR="$work"

jpegs() {
  printf 'P6\n21 18\n255\n' > "$work/c.ppm"
  perl -e 'print pack("C*", map { ($_ * 13 + ($_ >> 5) * 71) % 256 } 0..1133)' >> "$work/c.ppm"
  cjpeg -grayscale -restart 1 -outfile "$work/corpus/g.jpg" "$work/c.ppm"
  cjpeg -sample 2x2 -optimize -outfile "$work/corpus/c22.jpg" "$work/c.ppm"
  cjpeg -progressive -outfile "$work/corpus/p.jpg" "$work/c.ppm"
  jpegtran -arithmetic -outfile "$work/corpus/a.jpg" "$work/corpus/c22.jpg"
}

# NAME HEADER-SIZE BITS COMPRESSION MASKS PIXELS: a 5 x 3 BMP (top-down unless
# its header is the 12-byte one or its data run-length coded), MASKS three hex
# words or "-", PIXELS "x" and hex bytes, or a count of patterned bytes.
bmp() {
  perl -e 'binmode STDOUT; my ($h, $bits, $comp, $masks, $px) = @ARGV; my $core = $h == 12;
    my $data = $px =~ /^x/ ? pack("H*", substr($px, 1)) : pack("C*", map { $_ * 7 % 256 } 1..$px);
    my $m = $masks eq "-" ? "" : pack("V3", map { hex } split /,/, $masks);
    my $pal = $bits <= 8 ? ($core ? 3 : 4) << $bits : 0; my $off = 14 + $h + length($m) + $pal;
    my $height = $comp == 1 || $comp == 2 ? 3 : -3;
    print "BM", pack("VvvV", $off + length($data), 0, 0, $off);
    print $core ? pack("Vvvvv", 12, 5, 3, 1, $bits)
                : pack("VllvvVVllVV", $h, 5, $height, 1, $bits, $comp, length($data), 2835, 2835, 0, 0) . "\0" x ($h - 40);
    print $m, "\x40" x $pal, $data' "$2" "$3" "$4" "$5" "$6" > "$work/corpus/$1"
}

bmps() {
  bmp core24 12 24 0 - 48
  bmp info1 40 1 0 - 12
  bmp info8 40 8 0 - 24
  bmp info16 40 16 0 - 36
  bmp info32 40 32 0 - 60
  bmp v5-32 124 32 3 - 60
  bmp masks444 40 16 3 f00,f0,f 36
  bmp masks101010 40 32 3 3ff00000,ffc00,3ff 60
  bmp masks-bgr 40 32 3 ff,ff00,ff0000 60
  # Rows of runs and literal pixels, each ended, the last by end of bitmap.
  bmp rle8 40 8 1 - x050700000003010203000209000005040001
  bmp rle4 40 4 2 - x05120000000312300245000005120001
}

# Pages of the other kinds: PNG, TGA, and TIFFs in strips, tiles and planes,
# grey, palette, YCbCr JPEG and with a thumbnail.
others() {
  convert -size 6x4 gradient:red-blue "$work/corpus/page.png"
  convert -size 6x4 gradient:red-blue -depth 8 -compress lzw "$work/corpus/page.tif"
  convert -size 6x4 gradient:red-blue -compress RLE "$work/corpus/page.tga"
  convert -size 20x18 gradient:red-blue -depth 8 "$work/g.ppm"
  tiffcp -c zip -t -w 16 -l 16 -p separate "$work/corpus/page.tif" "$work/corpus/tiled.tif"
  convert "$work/g.ppm" -colorspace gray -depth 4 -define tiff:rows-per-strip=5 "$work/corpus/grey4.tif"
  convert "$work/g.ppm" -colors 5 -compress RLE "$work/corpus/palette.tif"
  ppm2tiff -c jpeg -r 8 "$work/g.ppm" "$work/corpus/ycbcr.tif" 2>/dev/null || true
  tiffcp "$work/corpus/page.tif" "$work/corpus/grey4.tif" "$work/two.tif"
  convert "$work/g.ppm" -define tiff:subfiletype=REDUCEDIMAGE "$work/thumb.tif"
  tiffcp "$work/corpus/page.tif" "$work/thumb.tif" "$work/corpus/thumbnail.tif"
}

# The page path writes two documents an input: fewer runs.
case "$fuzzer" in
*jpegcheck_fuzz) jpegs; runs=50000 ;;
*bmpcheck_fuzz) bmps; runs=50000 ;;
*pagedecode_fuzz) jpegs; bmps; others; runs=20000 ;;
*pagepath_fuzz) jpegs; bmps; others; runs=1000 ;;
esac
fuzz "$runs" 4096
