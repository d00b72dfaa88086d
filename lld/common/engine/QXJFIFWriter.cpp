/*
 * Assembles a page's image stream in memory from strips of coded data, which may be bare or carry
 * a header of their own. The first 1024 bytes of the block stay free, strips are appended behind
 * them, and the finishing call builds the header and places it so that it ends where the data
 * begin. The caller's _JFIF record holds the state between calls: the block, its used size, the
 * strip count and the offsets of fields to patch. QXJFIFWrite takes the strips and, with a
 * positive header flag, finishes the stream; QXJFIFFree releases the block. The remaining
 * functions compute restart intervals and quantisation tables.
 */
#include "QXJFIFWriter.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "DbgPrint.h"
#include "JpegAnnexK.h"

namespace {

// What the two driver generations' writers do differently.
struct WriterGeneration {
    bool logs;                // level-1 lines for every call
    bool headerOnFreshRecord; // a header call on a fresh record writes the header alone
    bool wholeGrowSteps;      // grows by whole 2 MiB steps (else by the need plus 1 MiB, at least 2 MiB)
    bool lumaCeiling;         // QXJFIFGetQuantTb caps the luminance entries
    const char* comment;      // the COM text
    int commentSize;          // its bytes; the COM length field is 2 more
};

#if LLD_GEN == 1
constexpr char kCommentText[54] = "QXJFIFWriter - Quelmar scanner driver JFIF writer";
constexpr WriterGeneration kGeneration = {false, true, true, true, kCommentText, sizeof kCommentText};
// Tables always in natural order; APP14 is an ordinary segment.
inline bool ZigZagTables(const _JFIF*) { return false; }
inline bool Adobe(const _JFIF*) { return false; }
inline bool TakeAdobe(_JFIF*) { return false; }
#else
constexpr char kCommentText[66] = "QXJFIFWriter 1.0 - driver JFIF writer";
constexpr WriterGeneration kGeneration = {true, false, false, false, kCommentText, sizeof kCommentText};
inline bool ZigZagTables(const _JFIF* r) { return r->nZigZagTables != 0; }
inline bool Adobe(const _JFIF* r) { return r->nAdobe == 1; }
// The device's APP14 is replaced by the writer's.
inline bool TakeAdobe(_JFIF* r)
{
    r->nAdobe = 1;
    return true;
}
#endif

}  // namespace

#define JLOG(format, ...)                                                                                   \
    do {                                                                                                    \
        if (kGeneration.logs)                                                                               \
            DbgPrintf(1, "[%s:%d] %s " format, "QXJFIFWriter", __LINE__, __func__, ##__VA_ARGS__);          \
    } while (0)

namespace {

// Offset at which stream data start in a block. The longest header built here is 699 bytes (SOI 2,
// APP0 18, COM 70, two DQT 138, SOF 19, Huffman tables 432, DRI 6, SOS 14), so it fits; redo that
// sum before adding a segment or a longer comment text.
constexpr int kHeaderRoom = 1024;
constexpr long long kFirstBlockFloor = 0x400000;
constexpr long long kGrowStep = 0x200000;

// ITU-T T.81 Figure A.6: natural index of the k-th coefficient in zig-zag order.
const unsigned char ZzToOrg[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Upper bound of the size-scaled luminance entries, natural order.
const unsigned char kLumaCeiling[64] = {
    48, 50,  54,  60,  68,  76,  84,  96,  50, 54,  60,  68,  76,  84,  96,  104,
    54, 60,  68,  76,  84,  104, 104, 104, 60, 68,  76,  84,  104, 112, 112, 112,
    68, 76,  84,  104, 120, 120, 120, 120, 76, 84,  104, 120, 120, 120, 128, 128,
    84, 104, 104, 112, 120, 128, 128, 128, 96, 104, 104, 112, 120, 128, 128, 128,
};

// Lays out one complete DHT segment per table. With the standard 12 DC and 162 AC values a segment
// takes 21 bytes plus its values, so 33 + 183 = 216 for luminance and the same for chrominance.
// The luminance pair must come first in kHuffSpecs, because one-component headers copy only the
// first 216 bytes.
constexpr std::array<unsigned char, 432> BuildHuffmanStuff()
{
    std::array<unsigned char, 432> out{};
    size_t at = 0;
    for (const HuffSpec& spec : kHuffSpecs) {
        const int length = 2 + 1 + 16 + spec.count;
        out[at++] = 0xFF;
        out[at++] = 0xC4;
        out[at++] = static_cast<unsigned char>(length >> 8);
        out[at++] = static_cast<unsigned char>(length);
        out[at++] = spec.classId;
        for (unsigned char b : spec.bits)
            out[at++] = b;
        for (int i = 0; i < spec.count; ++i)
            out[at++] = spec.values[i];
    }
    return out;
}
constexpr std::array<unsigned char, 432> HuffmanStuff = BuildHuffmanStuff();
constexpr size_t kLumaHuffmanSize = 216;

const unsigned char StartOfScanYUV[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02,
                                          0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
const unsigned char StartOfScanMonochrome[10] = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
// Luminance sampling byte of the three-component SOF for nSampling 0 to 3.
const unsigned char kSofSampling[4] = {0x11, 0x21, 0x12, 0x22};

inline void Put16(unsigned char* out, unsigned value)
{
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value);
}

inline void Put32(unsigned char* out, uint32_t value)
{
    Put16(out, value >> 16);
    Put16(out + 2, value & 0xFFFF);
}

inline unsigned Get16(const unsigned char* at)
{
    return static_cast<unsigned>(at[0]) << 8 | at[1];
}

bool HasSoi(const unsigned char* data, int size)
{
    return data && size >= 4 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// Retries a failed malloc up to 100 times with a 10 microsecond pause, which can ride out a brief
// shortage. The result is uninitialised and is released with std::free.
unsigned char* AllocateBlock(long long size)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (void* block = std::malloc(static_cast<size_t>(size)))
            return static_cast<unsigned char*>(block);
        usleep(10);
    }
    return nullptr;
}

// One marker segment of a header walk over [0, size): the marker at `at`
// with room for its length, and the whole segment inside the data.
struct Segment {
    unsigned char marker;
    long long length;  // marker and length field included
};
bool SegmentAt(const unsigned char* data, long long size, long long at, Segment* segment)
{
    if (at + 4 > size)
        return false;
    segment->marker = data[at + 1];
    // The stored length omits the two marker bytes: a field of 67 means 69 bytes here. A field
    // below 2 could not even cover itself and is refused.
    segment->length = Get16(data + at + 2) + 2;
    return segment->length >= 4 && at + segment->length <= size;
}

// Moves *at to the next marker segment that starts before `limit`, past data
// bytes, stuffed zeros and fill bytes. False when none is left or the segment
// there does not fit inside `size` bytes.
bool NextSegment(const unsigned char* data, long long size, long long limit, long long* at, Segment* segment)
{
    while (*at < limit) {
        if (data[*at] != 0xFF) {
            ++*at;
            continue;
        }
        if (*at + 1 >= size)
            return false;
        // FF 00 is a coded FF data byte and is stepped over whole. FF FF advances by one only,
        // since the second FF may be the one that leads the marker.
        const unsigned char marker = data[*at + 1];
        if (marker != 0x00 && marker != 0xFF)
            return SegmentAt(data, size, *at, segment);
        *at += marker == 0x00 ? 2 : 1;
    }
    return false;
}

// Closes an append whose bytes end at `end`: the stream ends with one EOI,
// and with restart markers on, the strip is counted.
void EndAppend(_JFIF* r, unsigned char* base, long long start, long long end)
{
    // Only bytes of this append are examined, so a one-byte part cannot pair with an older FF into
    // a false end marker.
    if (!(end - start >= 2 && base[end - 2] == 0xFF && base[end - 1] == 0xD9)) {
        base[end++] = 0xFF;
        base[end++] = 0xD9;
    }
    r->nJFIFSize = static_cast<int>(end);
    if (r->nDRI != 0)
        ++r->in.nRSTCount;
}

// Appends one part to the stream: the end marker in front becomes a restart
// marker or is dropped. The caller has made room for the part and two more bytes.
void Append(_JFIF* r, unsigned char* base, const unsigned char* part, long long size)
{
    // An empty part must not touch the existing end marker or the strip count.
    if (size <= 0)
        return;
    long long end = r->nJFIFSize;
    if (end > 2 && base[end - 2] == 0xFF && base[end - 1] == 0xD9) {
        // nRSTCount is the number of strips already in the stream. After the first strip the
        // marker is FF D0, after the eighth FF D7, and after the ninth FF D0 again, the cycle of
        // eight that decoders expect.
        if (r->in.nRSTCount > 0 && r->nDRI != 0)
            base[end - 1] = static_cast<unsigned char>(0xD0 + (r->in.nRSTCount - 1) % 8);
        else
            end -= 2;
    }
    std::memmove(base + end, part, static_cast<size_t>(size));
    EndAppend(r, base, end, end + size);
}

// First data of a page that carry the device's own header: the kept part
// (after the SOI, through the end marker) goes behind the header room
// without its APP0, APP1 and COM segments (generation 2: APP14 too); SOF and
// DRI fields are noted.
void TakeDeviceHeader(_JFIF* r, unsigned char* base, const unsigned char* data, int size)
{
    r->in.nHasHeader = 1;
    long long end = size;
    // Looks for the first end marker within the last 256 bytes only, which drops padding behind
    // it; for 10000 bytes the search starts at 9744. Without one, everything is kept and EndAppend
    // supplies the marker.
    for (long long i = std::max(size - 258, 0) + 2; i + 1 < size; ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0xD9) {
            end = i + 2;
            break;
        }
    }
    const unsigned char* kept = data + 2;
    const long long keptSize = end - 2;
    const long long limit = std::min<long long>(keptSize, kHeaderRoom - 4);
    long long out = kHeaderRoom;  // block position of the next kept byte
    long long copied = 0;         // kept bytes already placed
    bool sof = false;
    std::memset(base, 0, kHeaderRoom);
    Segment seg;
    for (long long i = 0; NextSegment(kept, keptSize, limit, &i, &seg);) {
        const unsigned char marker = seg.marker;
        // Earlier removals shift everything that follows. If an 18-byte APP0 is removed at i = 0,
        // copied becomes 18 while out stays 1024, so a segment at i = 18 lands at 1024. The
        // offsets noted below rely on this, as the bytes themselves are copied later.
        const long long at = out + (i - copied);  // block position of this segment
        if (marker == 0xC0) {
            // The component count is read only after the first test proves it lies inside the
            // segment. Three components need 10 + 9 = 19 bytes. A malformed SOF ends the walk, and
            // the rest is still copied.
            if (seg.length < 13 || seg.length < 10 + 3 * kept[i + 9])
                break;
            const int components = kept[i + 9];
            r->nBitPerPixel = kept[i + 4] * components;
            if (r->nBitPerPixel == 8) {
                r->nSampling = 0;
            } else if (r->nBitPerPixel == 24) {
                const unsigned char* s = std::find(kSofSampling, kSofSampling + 4, kept[i + 11]);
                if (s != kSofSampling + 4)
                    r->nSampling = static_cast<int>(s - kSofSampling);
            }
            r->nWidth = static_cast<int>(Get16(kept + i + 7));
            r->nHeightStrip = static_cast<int>(Get16(kept + i + 5));
            // With a restart interval set, the caller's nHeight stands; otherwise the device's
            // height serves as the page height for now, and later strips may raise it.
            if (r->nDRI == 0)
                r->nHeight = r->nHeightStrip;
            // An offset rather than a pointer, because the block can move when it grows. WriteBody
            // patches the final page height here.
            r->in.nHeightPos = static_cast<int>(at + 5);
            sof = true;
        } else if (marker == 0xDD) {
            if (seg.length < 6)
                break;
            r->in.nDRINumPos = static_cast<int>(at + 4);
        } else if (marker == 0xE0 || marker == 0xE1 || marker == 0xFE || (marker == 0xEE && TakeAdobe(r))) {
            // Copies what lies between the previous removed segment and this one, then moves
            // copied past this one, so it never reaches the block. In the generation that replaces
            // APP14, TakeAdobe has also set nAdobe, which makes WriteOpening emit its own APP14
            // instead of APP0.
            std::memcpy(base + out, kept + copied, static_cast<size_t>(i - copied));
            out += i - copied;
            copied = i + seg.length;
        } else if (marker == 0xDA && sof) {
            break;
        }
        i += seg.length;
    }
    std::memcpy(base + out, kept + copied, static_cast<size_t>(keptSize - copied));
    out += keptSize - copied;
    r->nJFIFSize = kHeaderRoom;
    if (out > kHeaderRoom)
        EndAppend(r, base, kHeaderRoom, out);
}

// Later data that carry a header of their own: only the entropy-coded data
// after the strip's SOS are appended; the strip's SOF may raise the height.
// Strips coded under a restart interval of their own restart their DC
// predictors, so they are joined with restart markers under the device's
// interval even when the caller asked for none.
void TakeStripWithHeader(_JFIF* r, unsigned char* base, const unsigned char* data, int size)
{
    if (r->nDRI == 0 && r->in.nRSTCount == 0 && r->in.nDRINumPos >= 1 && r->in.nDRINumPos + 2 <= r->nJFIFSize) {
        const unsigned interval = Get16(base + r->in.nDRINumPos);
        if (interval != 0) {
            r->nDRI = static_cast<int>(interval);
            r->in.nRSTCount = 1;  // the device's first strip
        }
    }
    long long end = size;  // the kept part ends before the last end marker
    // Searches backwards within the last 256 bytes and cuts in front of the marker found, because
    // EndAppend closes the stream itself.
    for (long long j = size - 1; j >= std::max(size - 258, 0) + 3; --j) {
        if (data[j] == 0xD9 && data[j - 1] == 0xFF) {
            end = j - 1;
            break;
        }
    }
    const unsigned char* kept = data + 2;
    const long long keptSize = std::max<long long>(end - 2, 0);
    const long long limit = keptSize - 4;
    long long start = 0;
    bool sof = false, sos = false;
    long long i = 0;
    Segment seg;
    while (!(sof && sos) && NextSegment(kept, keptSize, limit, &i, &seg)) {
        const unsigned char marker = seg.marker;
        if (marker == 0xC0 && seg.length >= 7) {
            sof = true;
            // Strips before this one are taken to have the first strip's height: with two strips
            // of 256 lines joined and 100 lines here, the page is 612 high. While strips are not
            // counted, nRSTCount is 0 and only this strip's own height is compared. The height can
            // grow here but not shrink.
            const long long height =
                static_cast<long long>(r->in.nRSTCount) * r->nHeightStrip + Get16(kept + i + 5);
            if (height > r->nHeight && height <= INT_MAX)
                r->nHeight = static_cast<int>(height);
        }
        i += seg.length;
        if (marker == 0xDA) {
            sos = true;
            start = i;
        }
    }
    if (!sos)
        start = std::min(i, keptSize);  // a walk cut short leaves the rest as data
    Append(r, base, kept + start, keptSize - start);
}

// Restart interval for the header: one strip per interval when the strip
// height is known. Returns 1, or the failure of QXJFIFGetDRI; *stop is set
// when that failure ends the call before the header is written. An interval
// still unknown (-1) would write a restart interval of 65535 MCUs under
// strips joined by restart markers: refused as wrong parameters.
int SettleDRI(_JFIF* r, bool* stop)
{
    *stop = false;
    int ret = QXJFIF_OK;
    // Each strip is one restart interval, so the interval is the strip's MCU count. Without a
    // strip height, or when the count cannot be used, the record's value stays.
    if (r->nHeightStrip >= 1) {
        int count = 0;
        ret = QXJFIFGetDRI(r->nSampling, r->nBitPerPixel, r->nWidth, r->nHeightStrip, &count);
        if (ret == QXJFIF_OK && count > 0)
            r->nDRI = count;
    }
    // With a positive nDRI already in the record a failure does not stop the header: it is written
    // with that value, and the failure code still reaches the caller.
    if (r->nDRI < 0) {
        *stop = true;
        if (ret == QXJFIF_OK) {
            JLOG("Error!! Wrong parameters.");
            ret = QXJFIF_WRONG_PARAMETERS;
        }
    }
    return ret;
}

// SOI, APP0 or APP14, then COM, into out; returns the length.
int WriteOpening(const _JFIF* r, unsigned char* out)
{
    int n = 0;
    out[n++] = 0xFF;
    out[n++] = 0xD8;
    if (Adobe(r)) {
        static const unsigned char kApp14[16] = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(out + n, kApp14, sizeof kApp14);
        n += sizeof kApp14;
    } else {
        static const unsigned char kApp0[12] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 0, 1};
        std::memcpy(out + n, kApp0, 12);
        Put16(out + n + 12, r->nResolutionX & 0xFFFF);
        Put16(out + n + 14, r->nResolutionY & 0xFFFF);
        out[n + 16] = 0;
        out[n + 17] = 0;
        n += 18;
    }
    out[n++] = 0xFF;
    out[n++] = 0xFE;
    Put16(out + n, static_cast<unsigned>(kGeneration.commentSize + 2));
    n += 2;
    std::memcpy(out + n, kGeneration.comment, static_cast<size_t>(kGeneration.commentSize));
    return n + kGeneration.commentSize;
}

int WriteDQT(const _JFIF* r, int id, const unsigned char* table, unsigned char* out)
{
    out[0] = 0xFF;
    out[1] = 0xDB;
    // 67 counts the length field, the table id and 64 entries; the marker makes it 69. A DQT lists
    // its entries in zig-zag order, so a table in natural order is read through ZzToOrg: k = 2
    // takes table[8].
    Put16(out + 2, 67);
    out[4] = static_cast<unsigned char>(id);
    for (int k = 0; k < 64; ++k)
        out[5 + k] = ZigZagTables(r) ? table[k] : table[ZzToOrg[k]];
    return 69;
}

// Header over bare entropy-coded data; the length, or a failure code.
int BuildHeader(_JFIF* r, unsigned char* out, int* length)
{
    const bool colour = r->nBitPerPixel == 24;
    if ((colour && (r->nSampling < 0 || r->nSampling > 3)) || !r->pLumaTable) {
        JLOG("Error!! Wrong parameters.");
        return QXJFIF_WRONG_PARAMETERS;
    }
    int ret = QXJFIF_OK;
    if (r->nDRI != 0) {
        bool stop = false;
        ret = SettleDRI(r, &stop);
        if (stop)
            return ret;
    }
    int n = WriteOpening(r, out);
    n += WriteDQT(r, 0, r->pLumaTable, out + n);
    if (colour && r->pChromaTable)
        n += WriteDQT(r, 1, r->pChromaTable, out + n);
    out[n] = 0xFF;
    out[n + 1] = 0xC0;
    // 8 bytes plus 3 for each component gives 17 or 11, which with the marker is the 19 or 13
    // added to n.
    Put16(out + n + 2, colour ? 17 : 11);
    out[n + 4] = 8;
    Put16(out + n + 5, static_cast<unsigned>(r->nHeight));
    Put16(out + n + 7, static_cast<unsigned>(r->nWidth));
    if (colour) {
        const unsigned char components[10] = {3, 1, kSofSampling[r->nSampling], 0, 2, 0x11, 1, 3, 0x11, 1};
        std::memcpy(out + n + 9, components, sizeof components);
        n += 19;
    } else {
        const unsigned char component[4] = {1, 1, 0x11, 0};
        std::memcpy(out + n + 9, component, sizeof component);
        n += 13;
    }
    const size_t huffman = colour ? HuffmanStuff.size() : kLumaHuffmanSize;
    std::memcpy(out + n, HuffmanStuff.data(), huffman);
    n += static_cast<int>(huffman);
    if (r->nDRI != 0) {
        const unsigned char dri[4] = {0xFF, 0xDD, 0x00, 0x04};
        std::memcpy(out + n, dri, 4);
        Put16(out + n + 4, static_cast<unsigned>(r->nDRI));
        n += 6;
    }
    const unsigned char* sos = colour ? StartOfScanYUV : StartOfScanMonochrome;
    const int sosSize = colour ? sizeof StartOfScanYUV : sizeof StartOfScanMonochrome;
    std::memcpy(out + n, sos, static_cast<size_t>(sosSize));
    *length = n + sosSize;
    return ret;
}

void LogRecord(const char* way, const _JFIF* r)
{
    if (!kGeneration.logs)
        return;
    DbgPrintf(1, "[%s:%d] %s %s: pJFIF->nJFIFSize=%d", "QXJFIFWriter", __LINE__, "QXJFIFWrite", way, r->nJFIFSize);
    DbgPrintf(1, "[%s:%d] %s %s: pJFIF->nJFIFMemSize=%d", "QXJFIFWriter", __LINE__, "QXJFIFWrite", way,
              r->nJFIFMemSize);
    DbgPrintf(1, "[%s:%d] %s %s: pJFIF->nBitPerPixel=%d", "QXJFIFWriter", __LINE__, "QXJFIFWrite", way,
              r->nBitPerPixel);
    DbgPrintf(1, "[%s:%d] %s %s: pJFIF->nWidth=%d", "QXJFIFWriter", __LINE__, "QXJFIFWrite", way, r->nWidth);
    DbgPrintf(1, "[%s:%d] %s %s: pJFIF->nHeight=%d", "QXJFIFWriter", __LINE__, "QXJFIFWrite", way, r->nHeight);
    DbgPrintf(1, "[%s:%d] %s %s: pJFIF->nDRI=%d", "QXJFIFWriter", __LINE__, "QXJFIFWrite", way, r->nDRI);
    DbgPrintf(1, "[%s:%d] %s %s: pJFIF->in.nHasHeader=%d", "QXJFIFWriter", __LINE__, "QXJFIFWrite", way,
              r->in.nHasHeader);
    DbgPrintf(1, "[%s:%d] %s %s: pJFIF->in.nRSTCount=%d", "QXJFIFWriter", __LINE__, "QXJFIFWrite", way,
              r->in.nRSTCount);
}

// Checks the call, makes or enlarges the block, adds the data, and for a positive doHeader
// finishes the stream. Room must be made before the data are added, because the append helpers do
// not check the block's size.
int WriteBody(_JFIF* r, unsigned char* data, int size, int doHeader)
{
    if (doHeader < 0) {
        JLOG("Error!! Wrong parameters.");
        return QXJFIF_WRONG_PARAMETERS;
    }
    const bool usable = data && size > 0;
    if (!kGeneration.headerOnFreshRecord && (!r->pJFIF || r->nJFIFSize <= 0) && !usable && doHeader != 0) {
        JLOG("Error!! Wrong calling sequence.");
        return QXJFIF_WRONG_SEQUENCE;
    }
    // As unsigned, a negative size becomes a huge number, so one comparison covers both ends of
    // the 16-bit SOF fields.
    if (static_cast<unsigned>(r->nWidth) > 65535 || static_cast<unsigned>(r->nHeight) > 65535) {
        JLOG("Error!! Wrong parameters.");
        return QXJFIF_WRONG_PARAMETERS;
    }
    // -1 stands for an interval that SettleDRI has yet to work out; 65535 is the largest a DRI
    // field holds.
    if (r->nDRI < -1 || r->nDRI > 65535) {
        JLOG("Error!! Invalid MCU count number.");
        return QXJFIF_INVALID_MCU_COUNT;
    }
    // The stream lacks a strip that did not fit: it stays unfinished.
    if (r->in.nLowMemory) {
        JLOG("Error!! Low memory!");
        return QXJFIF_LOW_MEMORY;
    }
    const long long n = usable ? size : 0;
    // A finished stream no longer starts at its block.
    if (r->in.pJFIFMem && r->pJFIF != r->in.pJFIFMem) {
        JLOG("Error!! Wrong calling sequence.");
        return QXJFIF_WRONG_SEQUENCE;
    }

    // Both pointers null means a fresh record, which gets a block of the writer's own. A pJFIF set
    // without pJFIFMem is the caller's buffer, which is neither enlarged nor freed here.
    if (!r->in.pJFIFMem && !r->pJFIF) {
        long long blockSize = 0x600000;
        if (n > 0) {
            long long f = 8;
            if (r->nWidth >= 1) {
                const long long h = r->nHeight >= 32 && r->nHeight <= 65535 ? r->nHeight : 2048;
                // Estimates the whole stream as f times the first data. For 2480 by 3508 pixels,
                // 310 * 439 = 136090 blocks give f = 2; 1000000 bytes then ask for 4097152, which
                // the floor raises to 4 MiB. A height outside 32 to 65535 counts as 2048, and
                // without a width f stays 8.
                f = ((r->nWidth + 7LL) / 8 * ((h + 7) / 8)) / 135000 + 1;
            }
            blockSize = std::max(f * n + 0x200000, kFirstBlockFloor);
        }
        unsigned char* block = blockSize <= INT_MAX ? AllocateBlock(blockSize) : nullptr;
        if (!block) {
            JLOG("Error!! Low memory!");
            return QXJFIF_LOW_MEMORY;
        }
        r->in.pJFIFMem = r->pJFIF = block;
        r->nJFIFSize = 0;
        r->nJFIFMemSize = static_cast<int>(blockSize);
    }

    // Room for the data and the end marker, behind the header room.
    const long long used = std::max(r->nJFIFSize, kHeaderRoom);
    if (n + used + 2 > r->nJFIFMemSize) {
        if (!r->in.pJFIFMem) {
            JLOG("Error!! Wrong calling sequence.");
            return QXJFIF_WRONG_SEQUENCE;
        }
        const long long need = n + used + 2 - r->nJFIFMemSize;
        // One missing byte grows the block by 2 MiB in either generation. For 2 MiB and 1 byte
        // missing, whole steps add 4 MiB, while the other way adds 3 MiB and 1 byte.
        const long long grown = r->nJFIFMemSize + (kGeneration.wholeGrowSteps
                                                       ? (need + kGrowStep - 1) / kGrowStep * kGrowStep
                                                       : std::max(kGrowStep, need + 0x100000));
        unsigned char* block = grown <= INT_MAX ? AllocateBlock(grown) : nullptr;
        if (!block) {
            JLOG("Error!! Low memory!");
            r->in.nLowMemory = 1;
            return QXJFIF_LOW_MEMORY;
        }
        std::memcpy(block, r->in.pJFIFMem, static_cast<size_t>(r->nJFIFSize));
        std::free(r->in.pJFIFMem);
        // An address taken from pJFIF before this is now stale; the noted field positions stay
        // right because they are offsets.
        r->in.pJFIFMem = r->pJFIF = block;
        r->nJFIFMemSize = static_cast<int>(grown);
    }

    unsigned char* base = r->pJFIF;
    if (r->nJFIFSize == 0) {
        if (HasSoi(data, size)) {
            TakeDeviceHeader(r, base, data, size);
        } else {
            std::memset(base, 0, kHeaderRoom);
            r->nJFIFSize = kHeaderRoom;
            Append(r, base, data, n);
        }
    } else if (HasSoi(data, size)) {
        TakeStripWithHeader(r, base, data, size);
    } else {
        Append(r, base, data, n);
    }

    if (doHeader == 0)
        return QXJFIF_OK;
    if (r->nJFIFSize < kHeaderRoom) {
        JLOG("Error!! Wrong calling sequence.");
        return QXJFIF_WRONG_SEQUENCE;
    }

    int ret = QXJFIF_OK;
    int headerStart = kHeaderRoom;
    unsigned char header[kHeaderRoom];
    int length = 0;
    if (r->in.nHasHeader) {
        // The device's SOF gave only the first strip's height, and the joined page needs the
        // total. Position 0 means no SOF was noted.
        if (r->nHeight > 0 && r->in.nHeightPos > 0 && r->in.nHeightPos + 2 <= r->nJFIFSize)
            Put16(base + r->in.nHeightPos, static_cast<unsigned>(r->nHeight));
        // Append puts restart markers only between strips, so a stream with fewer than two counted
        // strips needs no interval from here.
        if (r->nDRI != 0 && r->in.nRSTCount > 1) {
            const bool deviceDri = r->in.nDRINumPos >= 1 && r->in.nDRINumPos + 2 <= r->nJFIFSize;
            // The interval is computed anew when the device gave no usable one or the record still
            // holds a negative value; otherwise the record's value is written as it is.
            if (!deviceDri || Get16(base + r->in.nDRINumPos) == 0 || r->nDRI < 0) {
                bool stop = false;
                ret = SettleDRI(r, &stop);
                if (stop)
                    return ret;
            }
            if (deviceDri) {
                Put16(base + r->in.nDRINumPos, static_cast<unsigned>(r->nDRI));
            } else {
                // With no DRI segment to patch, a 6-byte one goes in at 1018, directly before the
                // kept header, and the opening then ends there.
                headerStart -= 6;
                const unsigned char dri[4] = {0xFF, 0xDD, 0x00, 0x04};
                std::memcpy(base + headerStart, dri, 4);
                Put16(base + headerStart + 4, static_cast<unsigned>(r->nDRI));
            }
        }
        length = WriteOpening(r, header);
    } else if (r->nBitPerPixel == 8 || r->nBitPerPixel == 24) {
        // A length of 0 means that no header was built. A failure code with a length set comes
        // from SettleDRI and still lets the page be finished.
        ret = BuildHeader(r, header, &length);
        if (length == 0)
            return ret;
    } else if (r->nBitPerPixel == 1) {
        // Bi-level data: the T.82 header in front, no end marker.
        if (r->nJFIFSize >= kHeaderRoom + 2 && base[r->nJFIFSize - 2] == 0xFF && base[r->nJFIFSize - 1] == 0xD9)
            r->nJFIFSize -= 2;
        std::memset(header, 0, 20);
        header[2] = 1;
        Put32(header + 4, static_cast<uint32_t>(r->nWidth));
        Put32(header + 8, static_cast<uint32_t>(r->nHeight));
        Put32(header + 12, 128);
        header[16] = 16;
        header[19] = 0x40;
        length = 20;
    } else {
        JLOG("Error!! Wrong parameters.");
        return QXJFIF_WRONG_PARAMETERS;
    }
    headerStart -= length;
    // The header ends exactly where the data behind it begin. A 78-byte opening without an added
    // DRI starts at 946, and the unused bytes before it are not part of the stream.
    std::memcpy(base + headerStart, header, static_cast<size_t>(length));
    const int streamSize = r->nJFIFSize - headerStart;
    // The writer's own block keeps its bytes in place and only pJFIF moves; in.pJFIFMem still
    // holds the start for freeing, and the difference marks the stream as finished. In a caller's
    // buffer the stream is moved down to the start, with memmove because the ranges can overlap.
    if (r->in.pJFIFMem) {
        r->pJFIF = base + headerStart;
    } else {
        std::memmove(base, base + headerStart, static_cast<size_t>(streamSize));
    }
    r->nJFIFSize = streamSize;
    return ret;
}

}  // namespace

void PutWordBuffer(unsigned short value, unsigned char* out)
{
    Put16(out, value);
}

int QXJFIFWrite(_JFIF* pJFIF, unsigned char* pECSData, int nECSDataSize, int nDoWriteHeader)
{
    int ret;
    if (!pJFIF) {
        JLOG("Error!! Wrong parameters.");
        ret = QXJFIF_WRONG_PARAMETERS;
    } else {
        JLOG("In");
        JLOG("In: nECSDataSize=%d", nECSDataSize);
        JLOG("In: nDoWriteHeader=%d", nDoWriteHeader);
        LogRecord("In", pJFIF);
        ret = WriteBody(pJFIF, pECSData, nECSDataSize, nDoWriteHeader);
        LogRecord("Out", pJFIF);
    }
    JLOG("Out: MSGOut: %d", ret);
    return ret;
}

void QXJFIFFree(_JFIF* pJFIF)
{
    JLOG("In");
    if (pJFIF) {
        // pJFIF may point into the middle of the block or at a caller's buffer, so the allocation
        // address is what gets freed. Clearing the record makes a second call harmless, but it
        // also wipes sizes, tables and resolution, which must be set again before reuse.
        std::free(pJFIF->in.pJFIFMem);
        std::memset(pJFIF, 0, sizeof *pJFIF);
    }
    JLOG("Out");
}

int QXJFIFGetDRI(int nSampling, int nBitPerPixel, int nWidth, int nHeightStrip, int* pnDRI)
{
    JLOG("In");
    JLOG("In: nSampling=%d", nSampling);
    JLOG("In: nBitPerPixel=%d", nBitPerPixel);
    JLOG("In: nWidth=%d", nWidth);
    JLOG("In: nHeightStrip=%d", nHeightStrip);
    int ret = QXJFIF_OK;
    if (nBitPerPixel == 1) {
        JLOG("Error!! Function not support!");
        ret = QXJFIF_NOT_SUPPORTED;
    } else if ((nBitPerPixel != 8 && nBitPerPixel != 24) || nWidth <= 0 || nHeightStrip <= 0 || !pnDRI) {
        JLOG("Error!! Wrong parameters.");
        ret = QXJFIF_WRONG_PARAMETERS;
    }
    if (ret != QXJFIF_OK) {
        if (pnDRI)
            *pnDRI = 0;
        JLOG("Out: MSGOut: %d", ret);
        return ret;
    }
    const long long w8 = (nWidth + 7LL) / 8, w16 = (nWidth + 15LL) / 16;
    const long long h8 = (nHeightStrip + 7LL) / 8, h16 = (nHeightStrip + 15LL) / 16;
    const int sampling = nBitPerPixel == 8 ? 0 : nSampling;
    struct Rule {
        int multiple;
        long long count;
    };
    // Indexed by nSampling, with MCUs of 8x8, 16x8, 8x16 and 16x16 pixels. The strip height must
    // be a multiple of the MCU height so that strips join on whole MCU rows. For 2480 by 256
    // pixels, code 0 gives 310 * 32 = 9920 and code 3 gives 155 * 16 = 2480.
    const Rule rules[4] = {{8, w8 * h8}, {8, w16 * h8}, {16, w8 * h16}, {16, w16 * h16}};
    if (sampling < 0 || sampling > 3 || nHeightStrip % rules[sampling].multiple != 0) {
        JLOG("Error!! Wrong parameters.");
        *pnDRI = 0;
        JLOG("Out: MSGOut: %d", QXJFIF_WRONG_PARAMETERS);
        return QXJFIF_WRONG_PARAMETERS;
    }
    const long long count = rules[sampling].count;
    // A count above 65535 is still stored as long as it fits an int, yet the return value reports
    // it as invalid, so callers must look at the result first.
    if (count <= INT_MAX)
        *pnDRI = static_cast<int>(count);
    if (count > 65535) {
        JLOG("Error!! Invalid MCU count number.");
        ret = QXJFIF_INVALID_MCU_COUNT;
    } else {
        JLOG("Out: pnDRI[0]=%d", *pnDRI);
    }
    JLOG("Out: MSGOut: %d", ret);
    return ret;
}

int QXJFIFGetQuantTb(int nSize, int nChannels, int nSampling, int nDocWidth, int nDocHeight,
                     unsigned char* pLumaTable, unsigned char* pChromaTable)
{
    JLOG("In\n");
    JLOG("In: nSize=%d\n", nSize);
    JLOG("In: nChannels=%d\n", nChannels);
    JLOG("In: nSampling=%d\n", nSampling);
    JLOG("In: nDocWidth=%d\n", nDocWidth);
    JLOG("In: nDocHeight=%d\n", nDocHeight);
    if (!pLumaTable || !pChromaTable || (nChannels != 1 && nChannels != 3) ||
        (nChannels == 3 && static_cast<unsigned>(nSampling) > 3)) {
        JLOG("Error!! Wrong parameters.\n");
        JLOG("Out: MSGOut: %d\n", QXJFIF_WRONG_PARAMETERS);
        return QXJFIF_WRONG_PARAMETERS;
    }
    static const float kBudget[4] = {1215000.0f, 1944000.125f, 1944000.125f, 3645000.0f};
    const float budget = nChannels == 1 ? 1215000.0f : kBudget[nSampling];
    long long blocks = ((nDocWidth + 7LL) >> 3) * ((nDocHeight + 7LL) >> 3);
    if (blocks < 40000)
        blocks = 40000;
    // A larger nSize gives a larger divisor and so finer quantisation. With one channel, 40000
    // blocks and nSize 4, s = 30.375 * 4 / 6 = 20.25.
    float s = ((budget / static_cast<float>(blocks)) * static_cast<float>(std::max(nSize, 1))) / 6.0f;
    s = std::min(std::max(s, 1.0f), 255.0f);
    // Adding trunc(s) - 1 before the truncated division rounds up when s is whole: with s = 2 a
    // base of 17 gives 18 / 2 = 9. With s = 20.25, d is 19 and a base of 99 gives 118 / 20.25, cut
    // to 5.
    const float d = s > 1.0f ? std::trunc(s) - 1.0f : 0.0f;
    for (int i = 0; i < 64; ++i) {
        const float lum = std::trunc((d + kLumaBase[i]) / s);
        const float chr = std::trunc((d + kChromaBase[i]) / s);
        pLumaTable[i] = static_cast<unsigned char>(lum > 255.0f ? 255 : lum < 4.0f ? 4 : lum);
        if (kGeneration.lumaCeiling)
            pLumaTable[i] = std::min(pLumaTable[i], kLumaCeiling[i]);
        pChromaTable[i] = static_cast<unsigned char>(chr > 255.0f ? 255 : chr < 4.0f ? 4 : chr);
    }
    JLOG("Out: MSGOut: %d\n", QXJFIF_OK);
    return QXJFIF_OK;
}

int QXJFIFGetQuantTbQuality(int nQuality, int nSampling, int nChannels, unsigned char* pLumaTable,
                            unsigned char* pChromaTable)
{
    JLOG("In");
    JLOG("In: nQuality=%d", nQuality);
    if (static_cast<unsigned>(nQuality) > 100 || !pLumaTable || !pChromaTable) {
        JLOG("Error!! Wrong parameters.");
        JLOG("Out: MSGOut: %d", QXJFIF_WRONG_PARAMETERS);
        return QXJFIF_WRONG_PARAMETERS;
    }
    float c = 0.6f;
    if (nChannels == 3)
        c = nSampling == 0 ? 0.25f : nSampling == 3 ? 0.8f : 0.43f;
    const int q = nQuality * 60 / 100;
    // g follows four straight pieces that meet at about 12, 22 and 30 and end at about 37. Quality
    // 75 gives q = 45, where the third piece yields 5.33 + 22 = 27.33; with c = 0.25, s is about
    // 6.83, and a base of 99 becomes 104 / 6.83, cut to 15.
    float g;
    if (q <= 10)
        g = std::trunc(static_cast<float>(q + 40) * 0.22f * 100.0f) / 100.0f + 1.0f;
    else if (q <= 35)
        g = std::trunc(static_cast<float>(q - 10) * 0.4f * 100.0f) / 100.0f + 12.0f;
    else if (q <= 50)
        g = std::trunc(static_cast<float>(q - 35) * 0.53333336f * 100.0f) / 100.0f + 22.0f;
    else
        g = std::trunc(static_cast<float>(q - 50) * 0.7f) + 30.0f;
    const float s = c * g;
    const float d = s > 1.0f ? std::trunc(s) - 1.0f : 0.0f;
    for (int i = 0; i < 64; ++i) {
        const float lum = std::trunc((d + kLumaBase[i]) / s);
        const float chr = std::trunc((d + kChromaBase[i]) / s);
        pLumaTable[i] = static_cast<unsigned char>(lum > 255.0f ? 255 : lum < 4.0f ? 4 : lum);
        pChromaTable[i] = static_cast<unsigned char>(chr > 255.0f ? 255 : chr < 4.0f ? 4 : chr);
    }
    JLOG("Out: MSGOut: %d", QXJFIF_OK);
    return QXJFIF_OK;
}

int QXJFIFGetQuantTbLM(int nQuality, unsigned char* pLumaTable, unsigned char* pChromaTable)
{
    JLOG("In");
    JLOG("In: nQuality=%d", nQuality);
    if (static_cast<unsigned>(nQuality) > 15 || !pLumaTable || !pChromaTable) {
        JLOG("Error!! Wrong parameters.");
        JLOG("Out: MSGOut: %d", QXJFIF_WRONG_PARAMETERS);
        return QXJFIF_WRONG_PARAMETERS;
    }
    // Levels 0 to 15 become 0 to 78; level 7 gives 36 and then b = 7 * 0.045 / 25 * 32 + 1, about
    // 1.40.
    const int q = nQuality * 78 / 15;
    const float qf = static_cast<float>(q);
    float b;
    if (q <= 29) {
        const float t = static_cast<float>(q + 21) * 0.025f / 50.0f * 64.0f;
        b = t * t;
    } else if (q <= 54) {
        b = (qf - 29.0f) * 0.045f / 25.0f * 32.0f + 1.0f;
    } else if (q <= 69) {
        b = (qf - 54.0f) * 1.5f / 15.0f * 20.0f + 1.44f;
    } else {
        b = (qf - 69.0f) * 6.0f / 10.0f * 12.0f + 31.44f;
    }
    const float r = 1.0f / b;
    // b can be below 1: level 0 gives about 0.45, so r more than doubles each base value and the
    // cap at 255 comes into play. No rounding offset is added then.
    const float d = b > 1.0f ? std::trunc(b) - 1.0f : 0.0f;
    const unsigned char* bases[2] = {kLumaBase, kChromaBase};
    unsigned char* tables[2] = {pLumaTable, pChromaTable};
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 64; ++i) {
            const float e = std::trunc((d + static_cast<float>(bases[t][i])) * r);
            const int z = ZzToOrg[i];
            float v = e;
            // Entries whose ZzToOrg value is at most 6 are cut by 10 percent and those up to 15 by
            // 5 percent, rounded to nearest: 20 becomes 18 or 19.
            if (z <= 6)
                v = std::trunc(e * 0.9f + 0.5f);
            else if (z <= 15)
                v = std::trunc(e * 0.95f + 0.5f);
            // JPEG does not allow a quantiser of 0, so it becomes 1; the other two table functions
            // keep their entries at 4 or more.
            tables[t][i] = static_cast<unsigned char>(v > 255.0f ? 255 : v <= 0.0f ? 1 : v);
        }
    }
    JLOG("Out: MSGOut: %d", QXJFIF_OK);
    return QXJFIF_OK;
}
