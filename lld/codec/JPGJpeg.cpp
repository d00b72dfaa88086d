// Whole-image encode, strip decode, header values and EXIF texts over the slot engine.
#include <cstring>

#include "jpg_internal.h"

namespace {

constexpr const char* kUnit = "./JPGJpeg";

// Lets an error path set the status and return the message in one statement. A null pStatus is
// tolerated, which jpgEncoder and jpgAssign rely on.
int64_t Done(int64_t msg, int64_t status, int64_t* pStatus) {
  if (pStatus != nullptr) *pStatus = status;
  return msg;
}

}  // namespace

// Bits 4 to 6 of the quality byte select the code, so 0x1A takes entry 1, which is 0x00. Entries 4
// to 7 yield 255, which jpgEncoder refuses.
int jpgSamplingCode(int32_t quality_byte) {
  static const int kCodes[8] = {0x20, 0x00, 0x10, 0x30, 255, 255, 255, 255};
  return kCodes[(quality_byte >> 4) & 7];
}

// The low four bits map 0 to 15 onto 20 to 98: 0x1A gives 10 * 78 / 15 + 20 = 72.
int32_t jpgEngineQuality(int32_t quality_byte) { return (quality_byte & 0x0F) * 78 / 15 + 20; }

// Turns an engine code into a message and a status. Callers go on or stop by the message; -301
// yields message 0 with status -1007, so work continues while the status still reports a
// condition.
int64_t jpgGetLMMessage(int code, int64_t* pStatus) {
  if (pStatus == nullptr) return -4003;
  int64_t msg, status;
  switch (code) {
    case -2: msg = -4003; status = -1007; break;
    case -3: msg = -4004; status = -1015; break;
    case -4: msg = -4002; status = -1007; break;
    case -6: msg = -4005; status = -1015; break;
    case -9: msg = -4001; status = -1012; break;
    case -10: msg = -4003; status = -1013; break;
    case -301: msg = 0; status = -1007; break;
    case -302: msg = -4005; status = -1007; break;
    default:
      if (code >= 0) {
        msg = 0;
        status = 0;
      } else {
        msg = -4000;
        status = -1007;
      }
  }
  *pStatus = status;
  return msg;
}

// Opens a slot, writes the image into it, then delivers the stream through *pJFIF: into the
// caller's buffer when one is set, otherwise in a block handed out here. Refusals before the slot
// work leave *pulJFIFSize unwritten, so callers test the return value first.
int64_t jpgEncoder(const uint8_t* pImage, uint8_t** pJFIF, int32_t lCompactMode, int32_t lQuality,
                   int32_t lBitsPerPixel, int32_t lChannelSeq, int64_t lWidth, int64_t lHeight,
                   int64_t lBytesPerLine, int32_t lXResolution, int32_t lYResolution,
                   uint64_t* pulJFIFSize, int64_t* pStatus) {
  JLOG(0x80000002, kUnit, "In\n");
  const int sampling = jpgSamplingCode(lQuality);
  if (lChannelSeq > 5 || lChannelSeq < 0) return Done(-4002, -1006, pStatus);
  if (pulJFIFSize == nullptr || pStatus == nullptr) return -4003;
  if (pImage == nullptr || pJFIF == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!Bad value: pImage=%p, pJFIF=%p\n", (const void*)pImage,
         (void*)pJFIF);
    return Done(-4003, -1013, pStatus);
  }
  if (lWidth <= 0 || lHeight <= 0 || lBytesPerLine < lWidth * lBitsPerPixel / 8) {
    JLOG(0x80000001, kUnit, "Error!!Bad value: lWidth=%d, lHeight=%d, lBytesPerLine=%d\n",
         int(lWidth), int(lHeight), int(lBytesPerLine));
    return Done(-4003, -1007, pStatus);
  }
  const int32_t quality = jpgEngineQuality(lQuality);
  if (sampling == 255) {
    JLOG(0x80000001, kUnit, "Error!!Bad value: lLMJpgSampling=%d, lLMQuality=%d\n", sampling,
         quality);
    return Done(-4003, -1007, pStatus);
  }
  if (lBitsPerPixel != 8 && lBitsPerPixel != 24 && lBitsPerPixel != 32) {
    JLOG(0x80000001, kUnit, "Error!!Bad value: lBitsPerPixel=%d\n", lBitsPerPixel);
    return Done(-4002, -1006, pStatus);
  }
  // Order 5 puts blue in the fourth byte, so with 24 bits it is refused here, before pixels are
  // read.
  if (!jpgChannelsFitPixel(lBitsPerPixel / 8, lChannelSeq)) return Done(-4002, -1006, pStatus);
  int32_t slot = 0;
  uint32_t produced = 0;
  int64_t msg = 0;
  // The block an earlier stream of this thread went out in, given back by the caller,
  // takes this stream and goes out with it: its pages in place, nothing copied.
  bool given_back = false;
  // JPEG stores both dimensions in 16 bits. The test also makes the narrowing to int32_t below
  // lossless.
  if (lWidth > 65535 || lHeight > 65535) {
    msg = jpgGetLMMessage(JPGMsg_Unsupported, pStatus);
  } else {
    given_back = *pJFIF == nullptr && jpgStreamFromGivenBack();
    msg = jpgGetLMMessage(LMJPGJpegEncoder(&slot, lCompactMode != 0, sampling, quality,
                                           lBitsPerPixel, lChannelSeq, int32_t(lWidth),
                                           int32_t(lHeight), lXResolution, lYResolution),
                          pStatus);
    if (msg >= 0 && given_back) jpgNoStreamReserve(slot);
    // Each step runs when the one before succeeded, so the first failure's message and status
    // survive to the end.
    if (msg >= 0)
      msg = jpgGetLMMessage(LMJPGWriteImage(&slot, pImage, lBytesPerLine, &produced), pStatus);
    if (msg >= 0 && produced == 0) msg = Done(-4000, -1007, pStatus);
  }
  if (msg >= 0) {
    // A preset buffer must hold the whole stream: its capacity is not a parameter, and pulJFIFSize
    // is written, not read.
    if (*pJFIF != nullptr) {
      msg = jpgGetLMMessage(LMJPGReadJFIF(&slot, *pJFIF, produced), pStatus);
    } else {
      // A block of the stream's bytes and the room: the stream's own block stays with
      // the thread for the next image. Where that block is refused, or the stream's
      // block is one the caller gave back, the stream's own block goes out cut or grown
      // to the same size, and the thread keeps none.
      const uint64_t size = uint64_t(produced) + kOutputRoom;
      uint8_t* own = given_back ? jpgTakeJFIF(slot) : nullptr;
      auto* out = own == nullptr ? static_cast<uint8_t*>(AllocateMemory(nullptr, size, 0)) : nullptr;
      if (own == nullptr && out == nullptr) own = jpgTakeJFIF(slot);
      if (own != nullptr) {
        *pJFIF = own;
        jpgHandOut(own);
      } else if (out == nullptr) {
        JLOG(0x80000001, kUnit, "Error!!MSGOut: %d, Allocate size: %d\n", -4001, int(size));
        msg = Done(-4001, -1012, pStatus);
      } else {
        *pJFIF = out;
        msg = jpgGetLMMessage(LMJPGReadJFIF(&slot, out, produced), pStatus);
        // The pointer is cleared along with the free, so the caller is not left holding a dead
        // block.
        if (msg < 0) {
          FreeMemory(out);
          *pJFIF = nullptr;
        } else {
          jpgHandOut(out);
        }
      }
    }
  }
  if (msg < 0) produced = 0;
  *pulJFIFSize = produced;
  // The slot lives for one call and must be released after the stream has been copied or taken
  // from it.
  LMJPGResetJpeg(&slot);
  JLOG(0x80000002, kUnit, "Out: Msg=%d, Status=%d\n", int(msg), int(*pStatus));
  return msg;
}

// Strips are decoded in successive calls. The call with lPosY 0 parses the stream into a slot,
// whose number returns through pbyImageId; later calls pass it back and work from the slot's
// stored information, yet pJFIF must be non-null each time.
int64_t jpgDecoder(uint8_t* pbyImageId, const uint8_t* pJFIF, uint8_t** pImage, uint64_t ulJFIFSize,
                   int32_t lPosY, int32_t lStripLines, int32_t lRGBChannelSeq, JPGImageInfo* out,
                   int64_t* pStatus) {
  JLOG(0x80000002, kUnit, "In\n");
  if (pStatus == nullptr) return -4003;
  if (out != nullptr) memset(out, 0, sizeof *out);
  if (pbyImageId == nullptr) return Done(-4003, -1013, pStatus);
  int32_t slot = *pbyImageId;
  if (pJFIF == nullptr || pImage == nullptr || out == nullptr) return Done(-4003, -1013, pStatus);
  if (ulJFIFSize == 0 || ulJFIFSize > UINT32_MAX || lPosY < 0 || lStripLines < 0)
    return Done(-4003, -1007, pStatus);

  JPGInfo info{};
  int64_t msg;
  if (lPosY == 0)
    msg = jpgGetLMMessage(LMJPGWriteJFIF(&slot, pJFIF, uint32_t(ulJFIFSize), 0, &info), pStatus);
  else
    msg = jpgGetLMMessage(LMJPGGetJFIFInfo(&slot, &info), pStatus);

  uint8_t* allocated = nullptr;
  if (msg >= 0) {
    int out_bits = 8, order = 0;
    // The requested order sets the output depth, not the source: 2, 4 and 5 give 32 bits, other
    // values 24. An 8-bit source stays at 8 bits whatever is asked.
    if (info.bitsPerPixel == 24 || info.bitsPerPixel == 32) {
      switch (lRGBChannelSeq) {
        case 2: out_bits = 32; order = 2; break;
        case 4: case 5: out_bits = 32; order = lRGBChannelSeq; break;
        case 3: out_bits = 24; order = 3; break;
        default: out_bits = 24; order = 1; break;
      }
    }
    const int64_t width = info.width, height = info.height;
    // Lines are not padded to a word boundary: width 101 at 24 bits gives 303 bytes.
    const int64_t bpl = (width * out_bits + 7) / 8;
    out->bitsPerPixel = out_bits;
    out->width = info.width;
    out->height = info.height;
    out->bytesPerLine = bpl;
    out->xResolution = info.xResolution;
    out->yResolution = info.yResolution;
    if ((info.bitsPerPixel != 8 && info.bitsPerPixel != 24 && info.bitsPerPixel != 32) ||
        width < 1 || width > 65535 || height < 1 || height > 65535) {
      JLOG(0x80000001, kUnit, "Error!!ID=%d, Wrong Jpeg calling sequence.\n", slot);
      msg = Done(-4005, -1015, pStatus);
    } else if (lPosY < height) {
      // At height 100 and 48 lines a call, positions 0 and 48 yield 48 lines and 96 yields the
      // remaining 4. Strips short of the end must be multiples of 16, and a request for the whole
      // image must begin at 0; otherwise strip stays 0 and the call is refused.
      int64_t strip = 0;
      if (lStripLines == 0 || lStripLines >= height) {
        if (lPosY == 0) strip = height;
      } else if (lPosY + lStripLines >= height) {
        strip = height - lPosY;
      } else if (lStripLines % 16 == 0) {
        strip = lStripLines;
      }
      if (strip == 0) {
        JLOG(0x80000001, kUnit, "Error!!ID=%d, Wrong Jpeg decoding lines: lPosY=%d, lStripLines=%d\n",
             slot, lPosY, lStripLines);
        msg = Done(-4003, -1007, pStatus);
      } else {
        // A preset buffer needs strip times bpl bytes. The pointer set by the first call can be
        // passed on for later strips of equal or smaller height.
        if (*pImage == nullptr) {
          const uint64_t size = uint64_t(bpl) * uint64_t(strip);
          // Zeroed: lines of damaged data that decode no further stay defined.
          allocated = static_cast<uint8_t*>(AllocateMemory(nullptr, size, kAllocZero));
          if (allocated == nullptr) {
            JLOG(0x80000001, kUnit, "Error!!MSGOut: %d, Allocate size: %d\n", -4001, int(size));
            msg = Done(-4001, -1012, pStatus);
          } else {
            *pImage = allocated;
          }
        }
        if (msg >= 0) {
          msg = jpgGetLMMessage(LMJPGJpegDecoderStrip(&slot, *pImage, out_bits, order, lPosY,
                                                      int32_t(strip), bpl),
                                pStatus);
          // The strip that reaches the foot of the image ends the sequence, so the slot is
          // released here on success too.
          if (lPosY + strip >= height) LMJPGResetJpeg(&slot);
        }
      }
    }
  }
  if (msg < 0) {
    // Just the memory allocated by this call is freed; a buffer the caller brought stays with the
    // caller.
    if (allocated != nullptr) {
      FreeMemory(allocated);
      *pImage = nullptr;
    }
    LMJPGResetJpeg(&slot);
  }
  *pbyImageId = uint8_t(slot > 0 ? slot : 0);
  JLOG(0x80000002, kUnit, "Out: Msg=%d, Status=%d\n", int(msg), int(*pStatus));
  return msg;
}

int64_t jpgGetJFIFImageInfo(const uint8_t* pJFIF, uint64_t ulJFIFSize, JPGInfo* out,
                            int64_t* pStatus) {
  if (pStatus == nullptr) return -4003;
  if (out != nullptr) memset(out, 0, sizeof *out);
  if (pJFIF == nullptr) return Done(-4003, -1013, pStatus);
  if (ulJFIFSize == 0 || ulJFIFSize > UINT32_MAX) return Done(-4003, -1007, pStatus);
  JPGInfo info{};
  // No slot number can come back through a null pointer, so this call reads values and cannot
  // start a strip sequence.
  const int rc = LMJPGWriteJFIF(nullptr, pJFIF, uint32_t(ulJFIFSize), 1, &info);
  if (rc > 0 && out != nullptr) *out = info;
  return jpgGetLMMessage(rc, pStatus);
}

int64_t jpgWriteEXIFImageInfo(const uint8_t* pJFIFSrc, uint64_t ulJFIFSizeSrc, uint8_t** pJFIFDst,
                              uint64_t* pulJFIFSizeDst, const EXIFImageInfo* pInfo,
                              int64_t* pStatus) {
  if (pStatus == nullptr) return -4003;
  if (pJFIFSrc == nullptr || pJFIFDst == nullptr || pulJFIFSizeDst == nullptr || pInfo == nullptr)
    return Done(-4003, -1013, pStatus);
  // Keeps the source size plus kOutputRoom within 32 bits for the allocation below.
  if (ulJFIFSizeSrc == 0 || ulJFIFSizeSrc > UINT32_MAX - kOutputRoom)
    return Done(-4003, -1007, pStatus);
  uint8_t* allocated = nullptr;
  if (*pJFIFDst == nullptr) {
    allocated = static_cast<uint8_t*>(AllocateMemory(nullptr, ulJFIFSizeSrc + kOutputRoom, 0));
    if (allocated == nullptr) return Done(-4001, -1012, pStatus);
    *pJFIFDst = allocated;
  }
  EXIFImageInfo texts;
  memset(&texts, 0, sizeof texts);
  // Copying at most 255 characters into zeroed fields cuts long texts and leaves zeros after the
  // copied part.
  memcpy(texts.szText1, pInfo->szText1, strnlen(pInfo->szText1, 255));
  memcpy(texts.szText2, pInfo->szText2, strnlen(pInfo->szText2, 255));
  uint32_t size = 0;
  const int rc = LMJPGWriteEXIFImageInfo(&texts, pJFIFSrc, uint32_t(ulJFIFSizeSrc), *pJFIFDst, &size);
  const int64_t msg = jpgGetLMMessage(rc, pStatus);
  // The engine code is tested too because -301 translates to message 0: the output is still
  // dropped and the size set to 0, while the function returns 0 with status -1007.
  if (msg < 0 || rc < 0) {
    if (allocated != nullptr) {
      FreeMemory(allocated);
      *pJFIFDst = nullptr;
    }
    *pulJFIFSizeDst = 0;
    return msg;
  }
  *pulJFIFSizeDst = size;
  return msg;
}

int64_t jpgReadEXIFImageInfo(const uint8_t* pJFIF, uint64_t ulJFIFSize, EXIFImageInfo* pInfo,
                             int64_t* pStatus) {
  if (pStatus == nullptr) return -4003;
  if (pJFIF == nullptr || pInfo == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!Bad pointer.\n");
    return Done(-4003, -1013, pStatus);
  }
  if (ulJFIFSize == 0 || ulJFIFSize > UINT32_MAX) {
    JLOG(0x80000001, kUnit, "Error!!Bad value.\n");
    return Done(-4003, -1007, pStatus);
  }
  EXIFImageInfo texts;
  memset(&texts, 0, sizeof texts);
  const int rc = LMJPGReadEXIFImageInfo(&texts, pJFIF, uint32_t(ulJFIFSize));
  // The caller's texts are replaced when rc is positive; with 0 or an error, pInfo keeps its
  // earlier content.
  if (rc > 0) {
    memset(pInfo, 0, sizeof *pInfo);
    memcpy(pInfo->szText1, texts.szText1, strnlen(texts.szText1, 255));
    memcpy(pInfo->szText2, texts.szText2, strnlen(texts.szText2, 255));
  }
  return jpgGetLMMessage(rc, pStatus);
}

void jpgReset(uint8_t* pbyImageId, bool all) {
  if (pbyImageId == nullptr && !all) return;
  // Slot -1 stands for a reset of all slots, for which pbyImageId may be null.
  int32_t slot = all ? -1 : *pbyImageId;
  LMJPGResetJpeg(&slot);
  if (pbyImageId != nullptr) *pbyImageId = 0;
}

int64_t jpgAssign(uint8_t* pbyImageId, int64_t* pStatus) {
  if (pbyImageId == nullptr) {
    JLOG(0x80000001, kUnit, "Error!!MSGOut: %d\n", -2);
    return Done(0, 0, pStatus);
  }
  if (pStatus == nullptr) return -4003;
  int32_t slot = *pbyImageId;
  // The slot still named by the id is released before a new one is requested, or it would stay
  // occupied. The id is 0 until assignment succeeds, so a failure leaves no stale number.
  LMJPGResetJpeg(&slot);
  *pbyImageId = 0;
  const int rc = jpgAssignImageId(&slot);
  if (rc > 0) *pbyImageId = uint8_t(slot);
  return jpgGetLMMessage(rc, pStatus);
}
