// The codec library's exported functions: argument checks, NIDATA translation, result codes.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "crop_internal.h"
#include "jpg_internal.h"

#include <cstddef>

// Checks the arguments of the library's exported calls, translates the caller's packed record into
// plain parameters for the internal codec, and writes the results back into that record. Calls
// return a message code, negative on failure, with the detail in an optional status. Encoding and
// decoding finish within one call. Cropping may take many: strips are collected in a slot whose
// number lives in the caller's record, and output is then handed out until the side is closed.
// Initialization is counted, and the first and last users reset all slots.
static_assert(sizeof(NIDATA) == 269, "NIDATA is a packed 269-byte record");
// Callers pass this record as raw memory, so a shifted field would be read from the wrong bytes
// without any error. The offsets pin the layout at compile time; several are odd because the
// record is packed.
static_assert(offsetof(NIDATA, InImage.ScanMode) == 29 && offsetof(NIDATA, InImage.Pixel) == 36 &&
                  offsetof(NIDATA, InImage.XRes) == 48 && offsetof(NIDATA, InImage.BytesPerLine) == 52 &&
                  offsetof(NIDATA, OutImage.OutMode) == 64 &&
                  offsetof(NIDATA, OutImage.Gray.Compression) == 111 &&
                  offsetof(NIDATA, OutImage.Gray.JPEGQuality) == 121 &&
                  offsetof(NIDATA, OutImage.Color.Compression) == 177 &&
                  offsetof(NIDATA, OutImage.CropOption) == 183 &&
                  offsetof(NIDATA, OutImage.ImageWidth) == 185 &&
                  offsetof(NIDATA, OutImage.ImageHeight) == 189 &&
                  offsetof(NIDATA, LMJPGImageId) == 200 &&
                  offsetof(NIDATA, OutImage.CleanupOption) == 204 &&
                  offsetof(NIDATA, Jpeg.JPEGDecodePosY) == 233 &&
                  offsetof(NIDATA, Jpeg.JPEGDecodeLines) == 235,
              "NIDATA field offsets");
static_assert(sizeof(EXIFImageInfo) == 512 && sizeof(DeskewCropResult) == 260, "record sizes");

namespace {

constexpr const char* kUnit = "./Interface";
constexpr char kVersion[] = "1.2.17.0";
// Set once debug settings exist, so that InitializeLib doesn't replace those made earlier through
// SetDebugMode.
int nLMSetDebugMode = 0;
// Calls with a source strip since each side was opened, by side slot.
int64_t lIsFirstDocCrop[kMaxSides + 1];
// The plain and the continuous crop exports count separately, so one side's strips should all go
// through the same family. Slot numbers start at 1, hence the extra element.
int64_t lIsFirstDocCont[kMaxSides + 1];

// The counters are cleared together with the slots: a count left over would make the first strip
// of a new side look like a later one and rule out the whole-image path.
void ResetAllSides() {
  jpgLMReset(nullptr, true);
  memset(lIsFirstDocCrop, 0, sizeof lIsFirstDocCrop);
  memset(lIsFirstDocCont, 0, sizeof lIsFirstDocCont);
}

// The exit line of an export, logged under the export's own name.
int64_t Finish(int64_t msg, int64_t status, int64_t* pStatus, const char* fn) {
  // The level is tested first so that nothing is formatted when logging is off. The message is
  // returned unchanged, which lets an export end with a single return statement.
  if (DebugEnabled(0x80000001))
    MDBG(0x80000001, "", "", "[%s:%d] %s Out: Msg=%d, Status=%d\n", kUnit, __LINE__, fn, int(msg),
         int(status));
  if (pStatus != nullptr) *pStatus = status;
  return msg;
}

void LogVersion() { JLOG(0x80000001, kUnit, "Version: %s\n", kVersion); }

}  // namespace

// Optional hook, null by default. CropSide calls it after a failure and before its own cleanup,
// the moment when a failed collecting call may already have given its slot away.
void (*jpgCropFailedSeam)() = nullptr;

int InitializeLib(void*) {
  if (nLMSetDebugMode) JLOG(0x80000001, kUnit, "In\n");
  int count = __atomic_load_n(&nLMInitializeCount, __ATOMIC_RELAXED);
  // A negative count is treated as a fresh start: -1 and 0 both become 1, and 1 becomes 2.
  count = count < 0 ? 1 : count + 1;
  __atomic_store_n(&nLMInitializeCount, count, __ATOMIC_RELAXED);
  // Later users stop here; resetting the slots again would throw away sides that earlier users are
  // still working on.
  if (count != 1) {
    JLOG(0x80000001, kUnit, "Out: Success, LMInitializeCount = %d\n", count);
    return 0;
  }
  if (!nLMSetDebugMode) {
    DebugVarInitilize(0, "");
    nLMSetDebugMode = 1;
  }
  JLOG(0x80000001, kUnit, "Reset all image slots.\n");
  LogVersion();
  ResetAllSides();
  jpgReset(nullptr, true);
  return 0;
}

int InitializeLibEx(void* reserved, int32_t* capabilities) {
  InitializeLib(reserved);
  // A fixed value, the same for every caller; the pointer may be null.
  if (capabilities != nullptr) *capabilities = 0x60000;
  return 0;
}

int TerminateLib(void) {
  int count = __atomic_load_n(&nLMInitializeCount, __ATOMIC_RELAXED);
  // With two users the first call lowers the count to 1 and returns. The last user goes on to the
  // cleanup, and so does a call made when the count is already 0.
  if (count > 0) {
    --count;
    __atomic_store_n(&nLMInitializeCount, count, __ATOMIC_RELAXED);
    if (count != 0) {
      JLOG(0x80000001, kUnit, "Out: LMInitializeCount = %d\n", count);
      return 0;
    }
  }
  ResetAllSides();
  jpgReset(nullptr, true);
  jpgDropWorkThreads();
  // The figures are logged before MemoryUsage_Reset below clears them.
  if (DebugLevel() & kAccountingBit) {
    JLOG(0x80000001, kUnit, "Out: Current memory usage: %u\n", MemoryUsage_Current());
    JLOG(0x80000001, kUnit, "Out: Maximum memory usage: %u\n", MemoryUsage_Max());
  }
  MemoryUsage_Reset();
  return 0;
}

int SetDebugMode(int32_t level, const char* folder) {
  char path[256];
  const char* text = folder != nullptr ? folder : "";
  // At most 254 characters are kept. The slash then lands at index 254 and the NUL at 255, the
  // last byte of path.
  const size_t len = std::min<size_t>(strlen(text), sizeof path - 2);  // room for '/' and NUL
  memcpy(path, text, len);
  path[len] = '\0';
  if (len == 0)
    strcpy(path, "./");
  else if (path[len - 1] != '/')
    strcat(path, "/");
  DebugVarInitilize(uint32_t(level), path);
  SetDebugFolder(path);
  // The folder is created only when logging is on and the caller named one. The result is ignored,
  // so an existing folder is fine, but missing parent folders are not created.
  if (level != 0 && len != 0) mkdir(path, 0777);
  nLMSetDebugMode = 1;
  LogVersion();
  return 0;
}

// Returns the number of characters copied, without a NUL. The buffer is zeroed first, so the text
// is terminated only if len is above 8: len 20 returns 8, while len 4 yields "1.2." with no
// terminator.
int64_t GetLumetraVersion(int64_t len, char* buf) {
  if (len <= 0 || buf == nullptr) return 0;
  memset(buf, 0, size_t(len));
  const int64_t n = std::min<int64_t>(len, int64_t(sizeof kVersion - 1));
  memcpy(buf, kVersion, size_t(n));
  return n;
}

int64_t JpegEncoder(uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi, uint64_t* pulJFIFSize,
                    int64_t* pStatus) {
  JLOG(0x80000001, kUnit, "In\n");
  if (pNi == nullptr || pulJFIFSize == nullptr) return Finish(-4003, -1013, pStatus, __func__);
  int64_t msg = 0, status = 0;
  if (pSrc == nullptr) {
    if (pDes != nullptr) {
      JLOG(0x80000001, kUnit, "Error!!Illegal input buffer: pSrc=%p, pDes=%p\n", (void*)pSrc,
           (void*)pDes);
      return Finish(-4007, -1018, pStatus, __func__);
    }
    // Without source and destination the call encodes nothing and gives back the codec slot named
    // in the record.
    jpgReset(&pNi->LMJPGImageId, false);
  } else {
    if (pDes == nullptr) return Finish(-4007, -1018, pStatus, __func__);
    // The low seven bits give the pixel kind and 0x80 marks JPEG data, so 0x84 is kind 4. Kinds 0
    // and 1 are refused.
    const int kind = pNi->InImage.ScanMode & 0x7F;
    if (kind <= 1) return Finish(-4003, -1006, pStatus, __func__);
    *pulJFIFSize = 0;
    const int bits = pNi->InImage.BitsPerPixel;
    int quality, order;
    if (bits == 8) {
      if (pNi->OutImage.Gray.Compression != 2) return Finish(-4003, -1006, pStatus, __func__);
      quality = pNi->OutImage.Gray.JPEGQuality;
      order = 0;
    } else if (bits == 24 || bits == 32) {
      if (pNi->OutImage.Color.Compression != 2) return Finish(-4003, -1006, pStatus, __func__);
      quality = pNi->OutImage.Color.JPEGQuality;
      // Codes for the internal encoder's component order: kind 8 becomes 2, kind 16 becomes 5,
      // other colour becomes 1, and gray uses 0. JpegDecoder and CropSide use the same mapping, so
      // change them together.
      order = kind == 8 ? 2 : kind == 16 ? 5 : 1;
    } else {
      return Finish(-4002, -1014, pStatus, __func__);
    }
    // The caller's line length counts only if it is larger than the packed one: 100 pixels at 24
    // bits need 300 bytes, so 304 is kept while 0 becomes 300.
    const uint64_t pitch = std::max<uint64_t>((uint64_t(bits) * pNi->InImage.Pixel + 7) / 8,
                                              pNi->InImage.BytesPerLine);
    // Skips to the first wanted pixel. With a pitch of 304, row 10 and column 5 at 24 bits, that
    // is 3040 + 15 = 3055 bytes in.
    const uint8_t* first = pSrc + pitch * pNi->InImage.YOffset +
                           (uint64_t(pNi->InImage.XOffset) * bits + 7) / 8;
    msg = jpgEncoder(first, pDes, (pNi->OutImage.OutMode & 0x2000) != 0, quality, bits, order,
                     int64_t(pNi->InImage.Pixel), int64_t(pNi->InImage.Line),
                     int64_t(std::min<uint64_t>(pitch, INT64_MAX)), pNi->InImage.XRes,
                     pNi->InImage.YRes, pulJFIFSize, &status);
    // The kind and the JPEG mark are added to the mode and bits already set stay: 0x2000 with scan
    // mode 4 becomes 0x2084. This and the size below are written even if encoding failed.
    pNi->OutImage.OutMode = uint16_t(pNi->OutImage.OutMode | ((pNi->InImage.ScanMode | 0x80) & 0xFF));
    pNi->OutImage.ImageWidth = pNi->InImage.Pixel;
    pNi->OutImage.ImageHeight = pNi->InImage.Line;
  }
  // Success with an empty result is turned into an error, so a caller that sees 0 can rely on a
  // nonzero size.
  if (msg == 0 && *pulJFIFSize == 0) {
    JLOG(0x80000001, kUnit, "Error!!Wrong Jpeg size: pulJFIFSize[0]=0x%d\n", 0);
    msg = -4000;
    status = -1015;
  }
  return Finish(msg, status, pStatus, __func__);
}

int64_t JpegEncoderEXIF(uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi, EXIFImageInfo* pInfo,
                        uint64_t* pulJFIFSize, int64_t* pStatus) {
  int64_t status = 0;
  int64_t msg = JpegEncoder(pSrc, pDes, pNi, pulJFIFSize, &status);
  // The Exif step runs only on a finished image. Buffer and size are passed by value and by
  // address, so the function can hand back a different buffer and a new length.
  if (msg == 0 && pDes != nullptr && *pDes != nullptr && pulJFIFSize != nullptr && pInfo != nullptr)
    msg = jpgWriteEXIFImageInfo(*pDes, *pulJFIFSize, pDes, pulJFIFSize, pInfo, &status);
  if (pStatus != nullptr) *pStatus = status;
  return msg;
}

int64_t JpegDecoder(uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi, uint64_t* pulJpegSize,
                    int64_t* pStatus) {
  JLOG(0x80000001, kUnit, "In\n");
  if (pNi == nullptr || (pSrc != nullptr && pulJpegSize == nullptr))
    return Finish(-4003, -1013, pStatus, __func__);
  if (pSrc == nullptr && pDes == nullptr) {
    jpgReset(&pNi->LMJPGImageId, false);
    return Finish(0, 0, pStatus, __func__);
  }
  const int lines = pNi->Jpeg.JPEGDecodeLines, pos_y = pNi->Jpeg.JPEGDecodePosY;
  // Partial decoding works in bands of 16 lines, and a start row needs a line count: 16 or 32
  // lines pass, 24 lines fail, and so does row 32 with 0 lines.
  if (lines % 16 != 0 || (pos_y != 0 && lines == 0)) {
    JLOG(0x80000001, kUnit, "Error!!Wrong Jpeg decoding lines: Jpeg.JPEGDecodeLines=0x%d\n", lines);
    return Finish(-4003, -1007, pStatus, __func__);
  }
  // A null source with a destination also ends up here. It must be tested first, because in that
  // case the size pointer may be null too.
  if (pSrc == nullptr || *pulJpegSize == 0) {
    JLOG(0x80000001, kUnit, "Error!!Parameters: pSrc=%p, pulJpegSize=%p\n", (void*)pSrc,
         (void*)pulJpegSize);
    return Finish(-4007, -1018, pStatus, __func__);
  }
  int64_t msg, status = 0;
  JPGImageInfo out{};
  // Without a destination only the header is read, and the record is filled as after a decode. The
  // line length is rounded up to whole bytes.
  if (pDes == nullptr) {
    JPGInfo info{};
    msg = jpgGetJFIFImageInfo(pSrc, *pulJpegSize, &info, &status);
    out.bitsPerPixel = info.bitsPerPixel;
    out.width = info.width;
    out.height = info.height;
    out.xResolution = info.xResolution;
    out.yResolution = info.yResolution;
    out.bytesPerLine = (int64_t(info.bitsPerPixel) * info.width + 7) / 8;
  } else {
    const int mode = pNi->OutImage.OutMode & 0x7F;
    const int order = mode == 4 ? 1 : mode == 8 ? 2 : mode == 16 ? 5 : 0;
    msg = jpgDecoder(&pNi->LMJPGImageId, pSrc, pDes, *pulJpegSize, pos_y, lines, order, &out,
                     &status);
  }
  if (msg >= 0) {
    pNi->InImage.BitsPerPixel = uint8_t(out.bitsPerPixel);
    pNi->InImage.Pixel = pNi->OutImage.ImageWidth = uint32_t(out.width);
    pNi->InImage.Line = pNi->OutImage.ImageHeight = uint32_t(out.height);
    pNi->InImage.BytesPerLine = uint32_t(out.bytesPerLine);
    // A file without a usable resolution leaves the caller's values in place.
    if (out.xResolution > 0) pNi->InImage.XRes = uint16_t(out.xResolution);
    if (out.yResolution > 0) pNi->InImage.YRes = uint16_t(out.yResolution);
    // The JPEG mark survives while the kind is replaced: 0x84 becomes 0x82 for a gray image. At 32
    // bits the kind comes from the requested output mode, since the depth doesn't tell the
    // component order.
    const uint8_t keep = pNi->InImage.ScanMode & 0x80;
    if (out.bitsPerPixel == 8) {
      pNi->InImage.SamplePerPixel = 1;
      pNi->InImage.ScanMode = uint8_t(keep | 2);
    } else if (out.bitsPerPixel == 24) {
      pNi->InImage.SamplePerPixel = 3;
      pNi->InImage.ScanMode = uint8_t(keep | 4);
    } else if (out.bitsPerPixel == 32) {
      pNi->InImage.SamplePerPixel = 4;
      pNi->InImage.ScanMode = uint8_t(keep | (pNi->OutImage.OutMode & 0x7F));
    }
  }
  return Finish(msg, status, pStatus, __func__);
}

int64_t JpegDecoderEXIF(uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi, EXIFImageInfo* pInfo,
                        uint64_t* pulJpegSize, int64_t* pStatus) {
  int64_t status = 0;
  int64_t msg = JpegDecoder(pSrc, pDes, pNi, pulJpegSize, &status);
  // No destination is needed here, so a header-only query returns the Exif data as well.
  if (msg == 0 && pSrc != nullptr && pulJpegSize != nullptr && pInfo != nullptr)
    msg = jpgReadEXIFImageInfo(pSrc, *pulJpegSize, pInfo, &status);
  if (pStatus != nullptr) *pStatus = status;
  return msg;
}

namespace {

// Both crop exports: collect a side's strips, hand out its output.
int64_t CropSide(int64_t* counters, int32_t continuous, uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi,
                 DeskewCropResult* pResult, uint64_t* pulDesJFIFSize, int64_t* pStatus, uint64_t ulSrcSize,
                 uint8_t* pSrcRequest, uint64_t ulSrcRequestSize, int64_t lSrcRequestLines,
                 int64_t* plDesStripHeight) {
  JLOG(0x80000001, kUnit, "In\n");
  if (pNi == nullptr) {
    JLOG(0x80000001, kUnit, "Reset both side.\n");
    return Finish(0, 0, pStatus, __func__);
  }
  const uint8_t crop = pNi->OutImage.CropOption, edge = pNi->OutImage.EdgeOption,
                cleanup = pNi->OutImage.CleanupOption;
  // The three options are hidden from the internal calls and put back at the end. Any new exit
  // below this line must restore them too, or the caller's record loses its settings.
  pNi->OutImage.CropOption = pNi->OutImage.EdgeOption = pNi->OutImage.CleanupOption = 0;
  // Scan type 3 is the rear side throughout; type 2 alternates, so page 1 is a front and page 2 a
  // rear.
  const int32_t rear = pNi->InImage.ScanType == 3 || (pNi->InImage.ScanType == 2 && pNi->InImage.CurPages % 2 == 0);
  const int bits = pNi->InImage.BitsPerPixel;
  int32_t jpeg_out = 0;
  uint8_t quality = 0;
  if (bits == 8) {
    jpeg_out = pNi->OutImage.Gray.Compression == 2;
    quality = pNi->OutImage.Gray.JPEGQuality;
  } else if (bits == 24 || bits == 32) {
    jpeg_out = pNi->OutImage.Color.Compression == 2;
    quality = pNi->OutImage.Color.JPEGQuality;
  }
  // Other depths, and compression other than 2, give raw output, for which quality is passed as 0.
  if (!jpeg_out) quality = 0;
  // Cleared before any work, so that a failing call doesn't leave the previous strip's size or
  // height behind.
  if (pulDesJFIFSize != nullptr) *pulDesJFIFSize = 0;
  if (plDesStripHeight != nullptr) *plDesStripHeight = 0;
  // A slot's counter is written only while this record holds the slot: a failed
  // collecting call has already given its slot back (another thread may hold it now),
  // and a slot's counter starts at 0 when the slot is given out.
  const auto reset = [&] {
    // The counter goes first, while the slot is still held and its number is still in the record;
    // after jpgLMReset another thread may own it.
    if (pNi->LMJPGImageId >= 1 && pNi->LMJPGImageId <= kMaxSides) counters[pNi->LMJPGImageId] = 0;
    jpgLMReset(&pNi->LMJPGImageId, false);
  };
  int64_t msg = 0, status = 0;
  if (pSrc == nullptr && pDes == nullptr) {
    reset();
  } else {
    // A number outside 1 to kMaxSides means that no side is open yet. The slot number stays in the
    // record, so the same record has to be passed for every strip of a side.
    if (pNi->LMJPGImageId < 1 || pNi->LMJPGImageId > kMaxSides) {
      msg = jpgLMAssignedImageId(&pNi->LMJPGImageId, &status);
      if (msg >= 0) counters[pNi->LMJPGImageId] = 0;
    }
    const int slot = pNi->LMJPGImageId;
    const bool jpeg_in = (pNi->InImage.ScanMode & 0x80) != 0;
    const int32_t compact = (pNi->OutImage.OutMode & 0x2000) != 0;
    bool whole = false;
    if (msg >= 0 && pSrc != nullptr) {
      // A first strip that arrives with a destination is the whole image and skips collecting. A
      // first strip without one counts 1 and is stored; the next strip counts 2 and is stored even
      // if it brings a destination.
      whole = ++counters[slot] == 1 && pDes != nullptr;
      if (!whole) {
        const uint8_t* first = pSrc;
        int32_t type = bits == 8 ? 0 : 1;
        if (!jpeg_in) {
          // Offsets and component order apply to raw pixels; JPEG data is passed from its first
          // byte. BytesPerLine is used as given here, so unlike in JpegEncoder the caller must set
          // it for a row offset to work.
          first = pSrc + (uint64_t(pNi->InImage.XOffset) * bits + 7) / 8 +
                  uint64_t(pNi->InImage.BytesPerLine) * pNi->InImage.YOffset;
          const int mode = pNi->InImage.ScanMode & 0x7F;
          if (bits != 8) type = mode == 8 ? 2 : mode == 16 ? 5 : 1;
        }
        msg = jpgLMSetInput(&pNi->LMJPGImageId, rear, jpeg_in, 0, compact, jpeg_out, quality, first, ulSrcSize,
                            bits, type, pNi->InImage.Pixel, pNi->InImage.Line, pNi->InImage.BytesPerLine,
                            pNi->InImage.XRes, pNi->InImage.YRes, &status);
      }
    }
    if (msg >= 0 && pDes != nullptr) {
      // Asking for output ends the collecting. This is called again for every further output
      // strip, including calls that bring no source.
      if (!whole) msg = jpgLMFinishInput(&pNi->LMJPGImageId, rear, jpeg_out, quality, &status);
      if (msg >= 0 && whole) {
        // The compact flag is passed on only when both input and output are JPEG. One call
        // delivers the whole image, so the slot is given back right after it.
        msg = jpgLMJpegCrop(continuous, jpeg_in && jpeg_out ? compact : 0, pSrc, ulSrcSize, pSrcRequest,
                            ulSrcRequestSize, lSrcRequestLines, pDes, pulDesJFIFSize, pNi, pResult, &status);
        if (plDesStripHeight != nullptr) *plDesStripHeight = pNi->OutImage.ImageHeight;
        reset();
      } else if (msg >= 0) {
        msg = jpgLMJpegCropStrip(continuous, pSrcRequest, ulSrcRequestSize, lSrcRequestLines, pDes,
                                 pulDesJFIFSize, plDesStripHeight, pNi, pResult, &status);
      }
      // Closed once all is out: damaged data give a status other than 0 for the last strip too.
      const JPGCrop* side = jpgLMSide(pNi->LMJPGImageId);
      if (msg >= 0 && (status == 0 || (status != -1036 && side != nullptr && side->nImageHeight > 0 &&
                                       side->nNowPosOfImage >= side->nImageHeight)))
        reset();
    }
    if (msg < 0) {
      if (jpgCropFailedSeam != nullptr) jpgCropFailedSeam();
      JLOG(0x80000001, kUnit, "Function resets. LMJPGImageId=%d\n", pNi->LMJPGImageId);
      // A failure closes the side, so a caller can't resume it and has to send its strips again
      // from the first.
      reset();
    }
  }
  pNi->OutImage.CropOption = crop;
  pNi->OutImage.EdgeOption = edge;
  pNi->OutImage.CleanupOption = cleanup;
  return Finish(msg, status, pStatus, __func__);
}

}  // namespace

int64_t JpegCropContEx(uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi, DeskewCropResult* pResult,
                       uint64_t* pulDesJFIFSize, int64_t* pStatus, uint64_t ulSrcSize, uint8_t* pSrcRequest,
                       uint64_t ulSrcRequestSize, int64_t lSrcRequestLines, int64_t* plDesStripHeight) {
  // Continuous mode has its own counters and passes on a second source buffer with its size and
  // line count, which the plain crop below leaves null and zero.
  return CropSide(lIsFirstDocCont, 1, pSrc, pDes, pNi, pResult, pulDesJFIFSize, pStatus, ulSrcSize, pSrcRequest,
                  ulSrcRequestSize, lSrcRequestLines, plDesStripHeight);
}

int64_t JpegCropEx(uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi, DeskewCropResult* pResult,
                   uint64_t* pulDesJFIFSize, int64_t* pStatus, uint64_t ulSrcSize,
                   int64_t* plDesStripHeight) {
  return CropSide(lIsFirstDocCrop, 0, pSrc, pDes, pNi, pResult, pulDesJFIFSize, pStatus, ulSrcSize, nullptr, 0,
                  0, plDesStripHeight);
}

int64_t JpegCrop(uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi, uint64_t* pulDesJFIFSize,
                 int64_t* pStatus, uint64_t ulSrcSize, int64_t* plDesStripHeight) {
  // The null result pointer means that no deskew and crop details are returned.
  return JpegCropEx(pSrc, pDes, pNi, nullptr, pulDesJFIFSize, pStatus, ulSrcSize,
                    plDesStripHeight);
}

int64_t JpegCropCont(uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi, uint64_t* pulDesJFIFSize,
                     int64_t* pStatus, uint64_t ulSrcSize, uint8_t* pSrcRequest,
                     uint64_t ulSrcRequestSize, int64_t lSrcRequestLines,
                     int64_t* plDesStripHeight) {
  return JpegCropContEx(pSrc, pDes, pNi, nullptr, pulDesJFIFSize, pStatus, ulSrcSize, pSrcRequest,
                        ulSrcRequestSize, lSrcRequestLines, plDesStripHeight);
}
