// jpegcodec: encode, decode and inspect JPEG files through the codec's exports.
//   jpegcodec encode IN.pnm OUT.jpg [LEVEL 0-15] [SAMPLING 0-3] [TEXT1 [TEXT2]]
//   jpegcodec decode IN.jpg OUT.pnm [STRIP_LINES, 128 by default; 0 whole image]
//   jpegcodec info IN.jpg
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lumetra.h"

namespace {

bool ReadAll(const char* path, std::vector<uint8_t>* data) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data->insert(data->end(), buf, buf + n);
  fclose(f);
  return true;
}

// Writes `head` and then `data` into a fresh file. An existing file at `path` is truncated as soon
// as it opens.
bool WriteAll(const char* path, const void* data, size_t size, const std::string& head = "") {
  FILE* f = fopen(path, "wb");
  if (f == nullptr) return false;
  fwrite(head.data(), 1, head.size(), f);
  fwrite(data, 1, size, f);
  // Closing flushes what stdio still buffers, so a full disk may show up only in this result.
  return fclose(f) == 0;
}

// Returns 1 so that a caller can end with `return Fail(...)` and have that become the exit status.
// Failures found by the tool itself, not the codec, pass 0 for both codes.
int Fail(const char* what, int64_t msg, int64_t status) {
  fprintf(stderr, "jpegcodec: %s: Msg=%lld Status=%lld\n", what, (long long)msg, (long long)status);
  return 1;
}

int Encode(int argc, char** argv) {
  std::vector<uint8_t> pnm;
  if (!ReadAll(argv[2], &pnm)) return Fail("cannot read input", 0, 0);
  int kind = 0, width = 0, height = 0, maxval = 0, used = 0;
  // %n stores how many characters were consumed and does not count towards sscanf's result, hence
  // 4 and not 5. "P5\n640 480\n255" gives used = 14. A '#' comment in the header matches no %d, so
  // such a file is refused.
  if (sscanf(reinterpret_cast<const char*>(pnm.data()), "P%d %d %d %d%n", &kind, &width, &height,
             &maxval, &used) != 4 ||
      (kind != 5 && kind != 6) || maxval != 255)
    return Fail("input is not an 8-bit PGM or PPM", 0, 0);
  const int channels = kind == 5 ? 1 : 3;
  // Widened before multiplying, so that large dimensions are not multiplied as int.
  const size_t need = size_t(width) * size_t(height) * size_t(channels);
  // The extra 1 is the single whitespace byte that ends a PNM header. A 640 x 480 gray image with
  // used = 14 needs 14 + 1 + 307200 = 307215 bytes.
  if (pnm.size() < size_t(used) + 1 + need) return Fail("input is short", 0, 0);
  // The mask wraps instead of clamping: 16 becomes level 0. Text that is not a number also gives
  // 0, while a missing argument gives 10.
  const int level = argc > 4 ? atoi(argv[4]) & 15 : 10;
  const int sampling = argc > 5 ? atoi(argv[5]) & 7 : 0;
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  ni.InImage.ScanMode = channels == 1 ? 2 : 4;
  ni.InImage.BitsPerPixel = uint8_t(channels * 8);
  ni.InImage.Pixel = uint32_t(width);
  ni.InImage.Line = uint32_t(height);
  // PNM rows carry no padding, so the stride is exactly width times channels.
  ni.InImage.BytesPerLine = uint32_t(width * channels);
  ni.InImage.XRes = ni.InImage.YRes = 300;
  ni.OutImage.Gray.Compression = ni.OutImage.Color.Compression = 2;
  // One byte carries both settings, level in the low four bits and sampling above them: level 10
  // with sampling 2 is 10 | 32 = 42.
  ni.OutImage.Gray.JPEGQuality = ni.OutImage.Color.JPEGQuality = uint8_t(level | sampling << 4);
  EXIFImageInfo exif;
  memset(&exif, 0, sizeof exif);
  if (argc > 6) snprintf(exif.szText1, sizeof exif.szText1, "%s", argv[6]);
  if (argc > 7) snprintf(exif.szText2, sizeof exif.szText2, "%s", argv[7]);
  uint8_t* out = nullptr;
  uint64_t size = 0;
  int64_t status = 0;
  const int64_t msg = JpegEncoderEXIF(pnm.data() + used + 1, &out, &ni, argc > 6 ? &exif : nullptr,
                                      &size, &status);
  if (msg != 0) return Fail("encode", msg, status);
  const bool ok = WriteAll(argv[3], out, size);
  // The codec allocated this buffer, so it goes back through the codec's own function, whether or
  // not the write succeeded.
  FreeMemory(out);
  return ok ? 0 : Fail("cannot write output", 0, 0);
}

// Decodes strip by strip straight into the output file. Exit status: 0 decoded,
// 2 decoded with damaged data (the undecodable parts flat), 1 refused.
int Decode(int argc, char** argv) {
  std::vector<uint8_t> jpeg;
  if (!ReadAll(argv[2], &jpeg)) return Fail("cannot read input", 0, 0);
  const int strip = argc > 4 ? atoi(argv[4]) : 128;
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  ni.OutImage.OutMode = 4;
  uint64_t size = jpeg.size();
  int64_t status = 0;
  int64_t msg = JpegDecoder(jpeg.data(), nullptr, &ni, &size, &status);  // header values
  if (msg != 0) return Fail("decode", msg, status);
  const int width = int(ni.InImage.Pixel), height = int(ni.InImage.Line);
  // A strip count of 0 or less, or one reaching the height, means a single pass over the whole
  // image. `lines` is both the buffer height and the loop step.
  const int lines = strip <= 0 || strip >= height ? height : strip;
  const size_t bpl = size_t(width) * (ni.InImage.BitsPerPixel == 8 ? 1 : 3);
  const bool gray = ni.InImage.BitsPerPixel == 8;
  // Left unfilled: the codec refuses a frame above its own limit before it
  // writes a line, and nothing is touched that it does not write.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bpl * size_t(lines)]);
  if (buffer == nullptr) {
    if (ni.LMJPGImageId != 0) JpegDecoder(nullptr, nullptr, &ni, &size, &status);  // frees the slot
    fprintf(stderr, "jpegcodec: decode: not enough memory for %zu bytes of output\n", bpl * size_t(lines));
    return 1;
  }
  FILE* f = fopen(argv[3], "wb");
  if (f == nullptr) return Fail("cannot write output", 0, 0);
  fprintf(f, "%s\n%d %d\n255\n", gray ? "P5" : "P6", width, height);
  // Zero asks for the whole image and must agree with `lines`, which sized the buffer.
  ni.Jpeg.JPEGDecodeLines = uint16_t(strip <= 0 || strip >= height ? 0 : strip);
  int64_t damaged = 0;
  bool ok = true;
  for (int y = 0; y < height && ok; y += lines) {
    ni.Jpeg.JPEGDecodePosY = uint16_t(y);
    uint8_t* out = buffer.get();
    int64_t strip_status = 0;
    msg = JpegDecoder(jpeg.data(), &out, &ni, &size, &strip_status);
    if (msg != 0) {
      status = strip_status;
      break;
    }
    // Msg 0 with a nonzero status means damaged data that still gave output, so decoding goes on
    // and the first such status is kept for the end.
    if (strip_status != 0 && damaged == 0) damaged = strip_status;
    // The last strip may be shorter: 300 lines in strips of 128 are written as 128, 128 and 44.
    ok = fwrite(out, 1, bpl * size_t(std::min(lines, height - y)), f) == bpl * size_t(std::min(lines, height - y));
  }
  // fclose stands first so that the file is closed even when an earlier write failed.
  ok = fclose(f) == 0 && ok;
  if (msg != 0 || !ok) {
    // A partial image is not left behind, whereas a damaged but complete one is kept and reported
    // with status 2.
    remove(argv[3]);
    if (ni.LMJPGImageId != 0) JpegDecoder(nullptr, nullptr, &ni, &size, &status);  // frees the slot
    return msg != 0 ? Fail("decode", msg, status) : Fail("cannot write output", 0, 0);
  }
  if (damaged != 0) {
    fprintf(stderr, "jpegcodec: decode: damaged data: Msg=0 Status=%lld\n", (long long)damaged);
    return 2;
  }
  return 0;
}

int Info(char** argv) {
  std::vector<uint8_t> jpeg;
  if (!ReadAll(argv[2], &jpeg)) return Fail("cannot read input", 0, 0);
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  EXIFImageInfo exif;
  memset(&exif, 0, sizeof exif);
  uint64_t size = jpeg.size();
  int64_t status = 0;
  // The null output pointer asks for no pixels, only the header values and the two EXIF texts.
  const int64_t msg = JpegDecoderEXIF(jpeg.data(), nullptr, &ni, &exif, &size, &status);
  if (msg != 0) return Fail("info", msg, status);
  char version[16];
  GetLumetraVersion(sizeof version, version);
  printf("codec %s\nwidth %u\nheight %u\nbits %u\nresolution %u x %u\ntext1 %s\ntext2 %s\n", version,
         ni.InImage.Pixel, ni.InImage.Line, ni.InImage.BitsPerPixel, ni.InImage.XRes,
         ni.InImage.YRes, exif.szText1, exif.szText2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Encode and Decode use argv[2] and argv[3] unchecked, so the count must be tested here.
    if (argc >= 4 && strcmp(argv[1], "encode") == 0) return Encode(argc, argv);
    if (argc >= 4 && strcmp(argv[1], "decode") == 0) return Decode(argc, argv);
    if (argc == 3 && strcmp(argv[1], "info") == 0) return Info(argv);
  } catch (const std::bad_alloc&) {
    // Only reading the input allocates; no output exists yet.
    fprintf(stderr, "jpegcodec: not enough memory\n");
    return 1;
  }
  fprintf(stderr,
          "usage: jpegcodec encode IN.pnm OUT.jpg [LEVEL] [SAMPLING] [TEXT1 [TEXT2]]\n"
          "       jpegcodec decode IN.jpg OUT.pnm [STRIP_LINES]\n"
          "       jpegcodec info IN.jpg\n");
  // Usage errors also give 1, which leaves 2 to mean a decode with damaged data.
  return 1;
}
