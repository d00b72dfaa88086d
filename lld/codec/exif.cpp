// EXIF text segment: insertion into a finished stream and reading back.
#include <cstring>
#include <vector>

#include "jpg_internal.h"
#include "tiff_view.h"

namespace {

constexpr const char* kUnit = "./JPGJpegLib";

struct Segment {
  int marker;
  size_t start;  // offset of the 0xFF
  size_t end;    // offset past the segment
};

// Header segments after SOI, walked by their lengths up to SOS, EOI or damage.
std::vector<Segment> HeaderSegments(const uint8_t* s, size_t len) {
  std::vector<Segment> out;
  size_t pos = 2;
  // Four bytes must remain for the marker and its length, which also keeps len - pos - 2 below
  // from wrapping.
  while (pos + 4 <= len && s[pos] == 0xFF) {
    const int m = s[pos + 1];
    // A fill byte 0xFF in front of a marker ends the walk as well, so segments behind it are not
    // listed.
    if (m == 0xDA || m == 0xD9 || m == 0xD8 || m == 0xFF || m == 0x00) break;
    const size_t seg = size_t(s[pos + 2]) << 8 | s[pos + 3];
    if (seg < 2 || seg > len - pos - 2) break;
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 ends
    // at 20.
    out.push_back({m, pos, pos + 2 + seg});
    pos += 2 + seg;
  }
  return out;
}

// Other data such as XMP uses APP1 too, so the identifier decides. The size test comes first to
// keep memcmp inside the segment: 4 bytes of marker and length, 6 of identifier.
bool IsExif(const uint8_t* s, const Segment& g) {
  return g.marker == 0xE1 && g.end - g.start >= 10 && memcmp(s + g.start + 4, "Exif\0\0", 6) == 0;
}

}  // namespace

// Copies the stream to dst with the new segment behind the kept part; a null info copies it
// unchanged. *dst_size is output alone and tells nothing of dst's room, which the caller must
// provide for the added segment. It is set on success only.
int LMJPGWriteEXIFImageInfo(const EXIFImageInfo* info, const uint8_t* src, uint32_t src_size,
                            uint8_t* dst, uint32_t* dst_size) {
  if (src == nullptr || src_size == 0 || dst == nullptr || dst_size == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!MSGOut: %d\n", JPGMsg_BadArg);
    return JPGMsg_BadArg;
  }
  uint8_t* copy = nullptr;
  // In an in-place call the inserted segment would overwrite source bytes still to be copied, so
  // they are read from a private copy.
  if (src < dst + src_size && dst < src + src_size) {
    copy = static_cast<uint8_t*>(AllocateMemoryInternal(nullptr, src_size, 0));
    if (copy == nullptr) {
      JLOG(0x80000001, kUnit, "Error!!MSGOut: %d, Allocate size: %d\n", JPGMsg_NoMemory,
           int(src_size));
      return JPGMsg_NoMemory;
    }
    memcpy(copy, src, src_size);
    src = copy;
  }
  int rc = JPGMsg_Ok;
  if (src_size < 2 || src[0] != 0xFF || src[1] != 0xD8) {
    rc = JPGMsg_NoMarker;
  } else {
    const std::vector<Segment> segs = HeaderSegments(src, src_size);
    size_t keep = 2;  // SOI, then through the first APP0 or APP14
    size_t idx = 0;
    for (; idx < segs.size(); ++idx)
      if (segs[idx].marker == 0xE0 || segs[idx].marker == 0xEE) {
        keep = segs[idx].end;
        break;
      }
    size_t out = 0;
    memcpy(dst, src, keep);
    out = keep;
    if (info != nullptr) {
      rc = jpgWriteEXIFAPP1(info, dst, &out);
      // The existing EXIF segment after the kept part is replaced; nothing else is dropped.
      size_t drop_start = src_size, drop_end = src_size;
      for (const Segment& g : segs)
        if (g.start >= keep && IsExif(src, g)) {
          drop_start = g.start;
          drop_end = g.end;
          break;
        }
      if (drop_start < src_size) {
        // With keep 20 and an old segment at 100 to 200 of 1000 bytes, this copies 20 to 100 and
        // the next copy 200 to 1000.
        memcpy(dst + out, src + keep, drop_start - keep);
        out += drop_start - keep;
        memcpy(dst + out, src + drop_end, src_size - drop_end);
        out += src_size - drop_end;
      } else {
        memcpy(dst + out, src + keep, src_size - keep);
        out += src_size - keep;
      }
    } else {
      memcpy(dst + out, src + keep, src_size - keep);
      out += src_size - keep;
    }
    if (rc > 0) {
      *dst_size = uint32_t(out);
      JLOG(0x80000003, kUnit, "Out: pulJFIFSizeDst[0]=%d\n", int(out));
    }
  }
  FreeMemoryInternal(copy);
  return rc;
}

// A stream without readable EXIF data gives JPGMsg_Ok with info untouched, so the caller should
// clear info beforehand. An error in the directory leaves the texts read before it in place.
int LMJPGReadEXIFImageInfo(EXIFImageInfo* info, const uint8_t* s, uint32_t size) {
  if (info == nullptr || s == nullptr || size == 0) return JPGMsg_BadArg;
  if (size < 2 || s[0] != 0xFF || s[1] != 0xD8) return JPGMsg_NoMarker;
  const std::vector<Segment> segs = HeaderSegments(s, size);
  const Segment* app1 = nullptr;
  for (const Segment& g : segs)
    if (g.marker == 0xE1) {
      app1 = &g;
      break;
    }
  // 18 is marker and length (4), the identifier (6) and the TIFF header (8).
  if (app1 == nullptr || app1->end - app1->start < 18) return JPGMsg_Ok;
  if (memcmp(s + app1->start + 4, "Exif\0\0", 6) != 0) return JPGMsg_Ok;
  TiffView tv;
  if (!tv.Open(s + app1->start + 4, app1->end - app1->start - 4)) return JPGMsg_Ok;
  const size_t ifd = tv.W32(4);
  if (!tv.Inside(ifd, 2)) return JPGMsg_NoMarker;
  const size_t count = tv.W16(ifd);
  for (size_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    // Checked for each entry, so a damaged count ends the loop at the first entry outside the
    // data.
    if (!tv.Inside(e, 12)) return JPGMsg_NoMarker;
    const uint32_t tag = tv.W16(e);
    if (tag != 0x0131 && tag != 0x013B) continue;
    char* text = tag == 0x0131 ? info->szText1 : info->szText2;
    // Clearing all 256 bytes and copying at most 255 below keeps the text terminated even when the
    // stored value has no zero.
    memset(text, 0, 256);
    const uint32_t n = tv.W32(e + 4);
    if (n == 0 || (n & 0x80000000u)) continue;
    // Values of four bytes or fewer sit in the entry itself.
    size_t off = e + 8;
    if (n > 4) {
      off = tv.W32(e + 8);
      // The whole stated length must lie inside, even where just its first 255 bytes are copied.
      if (!tv.Inside(off, n)) return JPGMsg_NoMarker;
    }
    memcpy(text, tv.t + off, n < 255 ? n : 255);
  }
  return JPGMsg_Ok;
}
