// Header segments of the encoder's stream; the EXIF segment.
#include <cstring>

#include "jpg_internal.h"

namespace {

// The text goes out without its terminating zero, as 57 bytes behind a length field of 59; a
// change to it must follow in both numbers and in the 61 of kMaxHeaderBytes.
const char kComment[] = "Lumetra JPEG codec library 1.2.17.0 - baseline DCT coder.";
static_assert(sizeof kComment - 1 == 57, "comment segment holds 57 bytes");

void PutByte(uint8_t v, uint8_t* buf, size_t* pos) { buf[(*pos)++] = v; }

void PutBytes(const void* src, size_t n, uint8_t* buf, size_t* pos) {
  memcpy(buf + *pos, src, n);
  *pos += n;
}

}  // namespace

// Stores the high byte first, 0xFFD8 as FF D8, the order of JPEG markers and lengths and of the MM
// TIFF data below. Bits above the low 16 are dropped.
void jpgPutWord_LittleEndian(uint32_t value, uint8_t* buffer, size_t* position) {
  buffer[*position] = uint8_t(value >> 8);
  buffer[*position + 1] = uint8_t(value);
  *position += 2;
}

void jpgPutDWord_LittleEndian(uint32_t value, uint8_t* buffer, size_t* position) {
  jpgPutWord_LittleEndian(value >> 16, buffer, position);
  jpgPutWord_LittleEndian(value & 0xFFFF, buffer, position);
}

// Works on a local pos and sets *length on success alone; after a failure the bytes already in out
// do not form a header. Null table slots are skipped, so the selectors of the components must name
// filled slots. The caller provides kMaxHeaderBytes of room.
int jpgWriteJFIFHeader(const JPGContext* ctx, uint8_t* out, size_t* length) {
  JLOG(0x80000004, "./JPGEncoder", "In\n");
  if (ctx == nullptr || out == nullptr || length == nullptr) {
    JLOG(0x80000001, "./JPGEncoder", "Error!!MSGOut: %d\n", JPGMsg_BadArg);
    return JPGMsg_BadArg;
  }
  size_t pos = 0;
  jpgPutWord_LittleEndian(0xFFD8, out, &pos);
  if (ctx->lNoColorTransform) {
    // The last byte, transform 0, tells decoders that the components were stored without a YCbCr
    // conversion.
    static const uint8_t kAdobe[16] = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b',
                                       'e',  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    PutBytes(kAdobe, sizeof kAdobe, out, &pos);
  } else {
    // Length 16 covers itself and what follows; the array ends with the version, and the calls
    // below add the last 7 bytes: unit (1, dots per inch), two densities and an empty thumbnail
    // size.
    static const uint8_t kJfif[11] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x00};
    PutBytes(kJfif, sizeof kJfif, out, &pos);
    PutByte(1, out, &pos);
    jpgPutWord_LittleEndian(uint32_t(ctx->lXResolution) & 0xFFFF, out, &pos);
    jpgPutWord_LittleEndian(uint32_t(ctx->lYResolution) & 0xFFFF, out, &pos);
    PutByte(0, out, &pos);
    PutByte(0, out, &pos);
  }
  jpgPutWord_LittleEndian(0xFFFE, out, &pos);
  jpgPutWord_LittleEndian(59, out, &pos);
  PutBytes(kComment, 57, out, &pos);

  for (int j = 0; j < 4; ++j) {
    const JPGQuantTable* q = ctx->pQuantTable[j];
    if (q == nullptr) continue;
    // Marker and length in one call: 0x43 is 67, two length bytes, one for precision and table
    // number, and 64 entries.
    jpgPutDWord_LittleEndian(0xFFDB0043, out, &pos);
    PutByte(uint8_t(j), out, &pos);
    // The segment carries zig-zag order while byQuant is in natural order: k = 2 reads entry 8.
    for (int k = 0; k < 64; ++k) PutByte(q->byQuant[pZz2Org[k]], out, &pos);
  }

  if (ctx->lSOFMarker == 0) {
    JLOG(0x80000001, "./JPGEncoder", "Error!!MSGOut: %d\n", JPGMsg_BadArg);
    return JPGMsg_BadArg;
  }
  PutByte(0xFF, out, &pos);
  PutByte(uint8_t(ctx->lSOFMarker), out, &pos);
  // Eight fixed bytes and three for each component, so 17 for three components.
  jpgPutWord_LittleEndian(uint32_t(3 * ctx->lComponents + 8), out, &pos);
  PutByte(uint8_t(ctx->lPrecision), out, &pos);
  jpgPutWord_LittleEndian(uint32_t(ctx->lHeight), out, &pos);
  jpgPutWord_LittleEndian(uint32_t(ctx->lWidth), out, &pos);
  PutByte(uint8_t(ctx->lComponents), out, &pos);
  for (int c = 0; c < ctx->lComponents; ++c) {
    PutByte(uint8_t(c + 1), out, &pos);
    PutByte(uint8_t((ctx->byHSampling[c] << 4) | ctx->byVSampling[c]), out, &pos);
    PutByte(ctx->byQuantSelect[c], out, &pos);
  }

  for (int cls = 0; cls < 2; ++cls)
    for (int k = 0; k < 4; ++k) {
      const JPGHuffTable* h = cls == 0 ? ctx->pDCTable[k] : ctx->pACTable[k];
      if (h == nullptr) continue;
      jpgPutWord_LittleEndian(0xFFC4, out, &pos);
      // 19 is two length bytes, the class and number byte and 16 code-length counts; 12 symbols
      // give 31.
      jpgPutWord_LittleEndian(uint32_t(h->lCount + 19), out, &pos);
      PutByte(uint8_t(cls == 0 ? k : 0x10 | k), out, &pos);
      PutBytes(h->byBits, 16, out, &pos);
      PutBytes(h->byValues, size_t(h->lCount), out, &pos);
    }

  jpgPutWord_LittleEndian(0xFFDA, out, &pos);
  jpgPutWord_LittleEndian(uint32_t(2 * ctx->lComponents + 6), out, &pos);
  PutByte(uint8_t(ctx->lComponents), out, &pos);
  for (int c = 0; c < ctx->lComponents; ++c) {
    // The numbers must match those in the frame header above, which also start at 1.
    PutByte(uint8_t(c + 1), out, &pos);
    PutByte(uint8_t((ctx->byDCSelect[c] << 4) | ctx->byACSelect[c]), out, &pos);
  }
  PutByte(0x00, out, &pos);
  PutByte(0x3F, out, &pos);
  PutByte(0x00, out, &pos);

  *length = pos;
  JLOG(0x80000004, "./JPGEncoder", "MSGOut: %d\n", JPGMsg_Ok);
  return JPGMsg_Ok;
}

// Appends at *position and moves it past the segment, at most 562 bytes with two texts of 256. An
// empty text gets no entry; with both empty, a segment with zero entries is still written.
int jpgWriteEXIFAPP1(const EXIFImageInfo* info, uint8_t* buffer, size_t* position) {
  JLOG(0x80000004, "./JPGEncoder", "In\n");
  if (info == nullptr || buffer == nullptr || position == nullptr) {
    JLOG(0x80000001, "./JPGEncoder", "Error!!MSGOut: %d\n", JPGMsg_BadArg);
    return JPGMsg_BadArg;
  }
  const char* texts[2] = {info->szText1, info->szText2};
  const uint16_t tags[2] = {0x0131, 0x013B};
  size_t lengths[2];
  int entries = 0;
  for (int i = 0; i < 2; ++i) {
    lengths[i] = strnlen(texts[i], 256);
    entries += lengths[i] > 0;
  }
  size_t pos = *position;
  jpgPutWord_LittleEndian(0xFFE1, buffer, &pos);
  // The length is known at the end, so its two bytes stay open until then.
  const size_t length_at = pos;
  pos += 2;
  PutBytes("Exif\0\0", 6, buffer, &pos);
  PutBytes("MM\0\x2A", 4, buffer, &pos);
  jpgPutDWord_LittleEndian(8, buffer, &pos);
  jpgPutWord_LittleEndian(uint32_t(entries), buffer, &pos);
  // Values of four bytes or fewer live in the entry itself (TIFF 6.0, section 2).
  uint32_t value_offset = uint32_t(8 + 2 + 12 * entries + 4);
  // Offsets count from the MM bytes: with two entries the first long text lies at 8 + 2 + 24 + 4 =
  // 38, the next directly behind it. The tags go out in ascending order, as TIFF requires.
  for (int i = 0; i < 2; ++i) {
    if (lengths[i] == 0) continue;
    // The count includes the terminating zero, so "abc" gives 4 and still fits in the entry.
    const uint32_t count = uint32_t(lengths[i] + 1);
    jpgPutWord_LittleEndian(tags[i], buffer, &pos);
    jpgPutWord_LittleEndian(2, buffer, &pos);
    jpgPutDWord_LittleEndian(count, buffer, &pos);
    if (count <= 4) {
      uint8_t inline_value[4] = {0, 0, 0, 0};
      memcpy(inline_value, texts[i], lengths[i]);
      PutBytes(inline_value, 4, buffer, &pos);
    } else {
      jpgPutDWord_LittleEndian(value_offset, buffer, &pos);
      value_offset += count;
    }
  }
  jpgPutDWord_LittleEndian(0, buffer, &pos);
  // Must keep the order and size test of the entry loop, or the stored offsets would point at the
  // wrong bytes. An empty text counts 1 here and is skipped too.
  for (int i = 0; i < 2; ++i) {
    if (lengths[i] + 1 <= 4) continue;
    PutBytes(texts[i], lengths[i], buffer, &pos);
    PutByte(0, buffer, &pos);
  }
  size_t len_pos = length_at;
  jpgPutWord_LittleEndian(uint32_t(pos - length_at), buffer, &len_pos);
  *position = pos;
  JLOG(0x80000004, "./JPGEncoder", "MSGOut: %d\n", JPGMsg_Ok);
  return JPGMsg_Ok;
}
