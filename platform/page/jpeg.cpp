// The JPEG probe: the segments read the way a decoder meets them, and every
// Huffman-coded scan walked block by block (code lengths only, no values), so
// a page whose scan data ends before its last block is refused. Files are
// read in windows of 1 MiB; nothing is held per page but, for progressive
// files, one bit per coefficient, and only while that stays within
// kPageMemoryLimit. The program's own decoding of a checked JPEG page
// (libjpeg, no metadata but the JFIF resolution) sits at the end.
#include "format.h"

#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace docwriter {

namespace {

constexpr std::size_t kWindow = 1 << 20;
constexpr int kFastBits = 10;
// Readers draw nothing of a larger frame (libjpeg's limit).
constexpr int kMaxSide = 65500;

// Bytes of a file or of memory, seen through a window that slides forward.
class Source {
public:
    Source(const unsigned char* data, std::size_t size) : p(data), end(data + size) {}
    // The window is the walk's own: nothing with a destructor is kept per
    // thread (registering one allocates, and its failure ends the process).
    explicit Source(int fd) : fd_(fd), buffer_(new unsigned char[kWindow]) { p = end = buffer_.get(); }

    const unsigned char* p;
    const unsigned char* end;
    int readErrno = 0;

    // At least `n` bytes (at most 64 KiB + 4) from p on, unless the data ends first.
    bool ensure(std::size_t n) { return static_cast<std::size_t>(end - p) >= n || load(n); }

    // Moves past the next marker (skipping data, stuffed zeros and fill
    // bytes); its code, or -1 at the end of the data.
    int nextMarker()
    {
        while (true) {
            if (!ensure(1))
                return -1;
            const auto* ff = static_cast<const unsigned char*>(std::memchr(p, 0xFF, static_cast<std::size_t>(end - p)));
            if (!ff) {
                p = end;
                continue;
            }
            p = ff;
            while (ensure(2) && p[1] == 0xFF)
                ++p;
            if (!ensure(2))
                return -1;
            if (p[1] != 0) {
                const int marker = p[1];
                p += 2;
                return marker;
            }
            p += 2;
        }
    }

private:
    bool load(std::size_t n)
    {
        if (fd_ < 0 || eof_)
            return false;
        const std::size_t have = static_cast<std::size_t>(end - p);
        unsigned char* base = buffer_.get();
        std::memmove(base, p, have);
        p = base;
        end = base + have;
        while (static_cast<std::size_t>(end - p) < n && !eof_) {
            const ssize_t got = ::pread(fd_, const_cast<unsigned char*>(end), kWindow - static_cast<std::size_t>(end - p),
                                        static_cast<off_t>(offset_));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                readErrno = got < 0 ? errno : 0;
                eof_ = true;
                break;
            }
            end += got;
            offset_ += static_cast<std::uint64_t>(got);
        }
        return static_cast<std::size_t>(end - p) >= n;
    }

    int fd_ = -1;
    std::uint64_t offset_ = 0;
    bool eof_ = false;
    std::unique_ptr<unsigned char[]> buffer_;
};

std::uint32_t be16(const unsigned char* p) { return std::uint32_t(p[0]) << 8 | p[1]; }

bool isRst(int m) { return m >= 0xD0 && m <= 0xD7; }

bool isFrameMarker(int m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// One Huffman table as the walk uses it: the symbol of each code, found from
// the next kFastBits bits at once or, for longer codes, by length.
struct Huffman {
    bool defined = false;
    // (symbol << 8) | code length; 0 for a code longer than kFastBits.
    std::uint16_t fast[1 << kFastBits] {};
    // Sequential scans: (positions to move on << 8) | bits of code and value
    // for a code of at most kFastBits; 0 for a longer one. An AC table moves
    // on by its zero run and one, 16 for a run of 16 zeros, 64 at the end of
    // the block.
    std::uint16_t step[1 << kFastBits] {};
    std::int32_t maxCode[18] {};   // largest code of each length, -1 when none
    std::int32_t valOffset[18] {};
    std::uint8_t values[256] {};
    int count = 0;

    // False, with nothing written, for a table whose codes can't all be
    // given: more codes of a length than the codes left free for it, or one
    // made of 1 bits only (which the format keeps from every table).
    bool build(bool ac, const unsigned char* bits, const unsigned char* vals, int total)
    {
        std::int32_t free = 1;
        for (int len = 1; len <= 16; ++len) {
            free = 2 * free - bits[len - 1];
            if (free < 1)
                return false;
        }
        count = total;
        std::memcpy(values, vals, static_cast<std::size_t>(total));
        std::fill(std::begin(fast), std::end(fast), 0);
        std::fill(std::begin(step), std::end(step), 0);
        std::int32_t code = 0;
        int k = 0;
        for (int len = 1; len <= 16; ++len) {
            const int n = bits[len - 1];
            valOffset[len] = k - code;
            for (int i = 0; i < n; ++i, ++k, ++code) {
                if (len <= kFastBits) {
                    const int shift = kFastBits - len;
                    const int sym = vals[k], run = sym >> 4, size = sym & 15;
                    const int move = !ac ? 0 : size ? run + 1 : run == 15 ? 16 : 64;
                    for (int j = 0; j < 1 << shift; ++j) {
                        fast[(code << shift) | j] = static_cast<std::uint16_t>(sym << 8 | len);
                        step[(code << shift) | j] = static_cast<std::uint16_t>(move << 8 | (len + (ac ? size : sym)));
                    }
                }
            }
            maxCode[len] = n ? code - 1 : -1;
            code <<= 1;
        }
        maxCode[17] = 0x7FFFFFFF;
        defined = true;
        return true;
    }
};

// Counts of zero bytes in a word (any 0xFF byte of w shows as a zero byte of ~w).
bool hasFF(std::uint64_t w)
{
    const std::uint64_t x = ~w;
    return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0;
}

// Scan data as bits. At a marker (or the end of the data) zero bits follow,
// as decoders supply them; `zeros` counts those still in the buffer, so the
// walk has run past the data once fewer bits are left than that.
class Bits {
public:
    explicit Bits(Source& s) : src_(s) {}

    std::uint64_t buf = 0;
    int n = 0;
    int zeros = 0;
    bool stopped = false;   // at a marker or the end of the data

    bool overrun() const { return n < zeros; }

    void fill()
    {
        if (!stopped && src_.end - src_.p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, src_.p, 8);
            if (!hasFF(w)) {
                buf |= __builtin_bswap64(w) >> n;
                src_.p += (63 - n) >> 3;
                n |= 56;
                return;
            }
        }
        slowFill();
    }

    // At least 32 bits in the buffer.
    void need() { if (n < 32) fill(); }

    void skip(int bits)
    {
        buf <<= bits;
        n -= bits;
    }

    // Drops what is buffered; the next bits come from the source's position.
    void reset()
    {
        buf = 0;
        n = zeros = 0;
        stopped = false;
    }

    // The symbol of the next code; a bad code reads as 0 after 16 bits, as
    // decoders take it.
    int decode(const Huffman& t)
    {
        need();
        const std::uint16_t f = t.fast[buf >> (64 - kFastBits)];
        if (f) {
            skip(f & 0xFF);
            return f >> 8;
        }
        int len = kFastBits + 1;
        while (len <= 16 && static_cast<std::int32_t>(buf >> (64 - len)) > t.maxCode[len])
            ++len;
        if (len > 16) {
            skip(16);
            return 0;
        }
        const int idx = t.valOffset[len] + static_cast<int>(buf >> (64 - len));
        skip(len);
        return idx >= 0 && idx < t.count ? t.values[idx] : 0;
    }

    std::uint32_t get(int bits)
    {
        need();
        const auto v = bits ? static_cast<std::uint32_t>(buf >> (64 - bits)) : 0;
        skip(bits);
        return v;
    }

private:
    void slowFill()
    {
        while (n <= 56) {
            if (!stopped) {
                if (!src_.ensure(1)) {
                    stopped = true;
                    continue;
                }
                unsigned char b = *src_.p;
                if (b == 0xFF) {
                    // A stuffed zero makes a data byte; fill bytes lead to a marker.
                    while (src_.ensure(2) && src_.p[1] == 0xFF)
                        ++src_.p;
                    if (!src_.ensure(2) || src_.p[1] != 0) {
                        stopped = true;
                        continue;
                    }
                    src_.p += 2;
                } else {
                    ++src_.p;
                }
                buf |= std::uint64_t(b) << (56 - n);
                n += 8;
                continue;
            }
            // Past the data: zero bits, whatever partial bits the fast path left.
            buf &= n ? ~0ull << (64 - n) : 0;
            n += 8;
            zeros += 8;
        }
    }

    Source& src_;
};

// One block of a sequential scan. The bit buffer lives in registers here and
// goes back to `bits` only around a refill.
inline void walkBlock(Bits& bits, const Huffman& dc, const Huffman& ac)
{
    std::uint64_t buf = bits.buf;
    int n = bits.n;
    const auto refill = [&] {
        bits.buf = buf;
        bits.n = n;
        bits.fill();
        buf = bits.buf;
        n = bits.n;
    };
    // A code longer than the fast look-up: its symbol, and its bits skipped.
    const auto slowSymbol = [&](const Huffman& t) {
        bits.buf = buf;
        bits.n = n;
        const int sym = bits.decode(t);
        buf = bits.buf;
        n = bits.n;
        return sym;
    };
    if (n < 32)
        refill();
    if (const int e = dc.step[buf >> (64 - kFastBits)]) {
        buf <<= e;
        n -= e;
    } else {
        const int size = slowSymbol(dc);
        buf <<= size;
        n -= size;
    }
    for (int k = 1; k < 64;) {
        if (n < 32)
            refill();
        if (const int e = ac.step[buf >> (64 - kFastBits)]) {
            buf <<= (e & 0xFF);
            n -= e & 0xFF;
            k += e >> 8;
            continue;
        }
        const int rs = slowSymbol(ac);
        const int r = rs >> 4, size = rs & 15;
        if (size) {
            buf <<= size;
            n -= size;
            k += r + 1;
        } else if (r == 15) {
            k += 16;
        } else {
            break;
        }
    }
    bits.buf = buf;
    bits.n = n;
}

struct Component {
    int id = 0;
    int h = 1, v = 1;
    int quant = 0;
    int blocksWide = 0, blocksHigh = 0;   // of the component itself
    int paddedWide = 0, paddedHigh = 0;   // in whole MCUs
    std::vector<std::uint64_t> nonzero;   // progressive: bit k of a block, coefficient k is set
};

struct Frame {
    int marker = 0;
    int width = 0, height = 0;
    int hmax = 1, vmax = 1;
    int mcusWide = 0, mcusHigh = 0;
    std::vector<Component> comps;
};

struct ScanPart {
    Component* comp;
    const Huffman* dc;
    const Huffman* ac;
};

// Why the walk failed, or empty.
struct Walk {
    Source& src;
    Frame frame;
    Huffman tables[2][4];   // DC, AC
    bool quantDefined[4] {};
    int restartInterval = 0;
    int scans = 0;
    std::uint64_t memory = 0;   // held for the walk
    int decodeCopies = -1;      // a walk for a decode: the decode's copies of the pixels
    bool walkData = true;       // false: the coded data is taken as the headers say
    std::string error;

    bool fail(const std::string& what)
    {
        error = what;
        return false;
    }

    bool truncated() { return fail("truncated JPEG image (the scan data ends before the last block)"); }

    bool readFrame(int marker, const unsigned char* s, std::size_t length, std::uint64_t dataBytes);
    bool readTables(const unsigned char* s, std::size_t length);
    bool readQuant(const unsigned char* s, std::size_t length);
    bool scan(const unsigned char* s, std::size_t length);
    bool walkScan(std::vector<ScanPart>& parts, int ss, int se, int ah);
    void restart(Bits& bits, long long& eobrun);
    bool decodeFits(bool buffered);
};

// What libjpeg's decode of the frame holds, as decodeJpeg counts it: the
// bitmap (with the caller's copies), and when its scans are buffered
// (progressive, or a first scan without every component) every coefficient
// of every block. A walk for a decode refuses a frame above the bound before
// it walks a scan.
bool Walk::decodeFits(bool buffered)
{
    if (decodeCopies < 0)
        return true;
    const std::uint64_t pixels = format::bitmapBytes(static_cast<std::uint64_t>(frame.width),
                                                     static_cast<std::uint64_t>(frame.height),
                                                     frame.comps.size() == 1 ? 8 : 24);
    std::uint64_t need = format::mulSat(pixels, 1 + static_cast<std::uint64_t>(decodeCopies));
    for (const Component& c : frame.comps)
        if (buffered)
            need = format::addSat(need, std::uint64_t(c.blocksWide + frame.hmax) * std::uint64_t(c.blocksHigh + frame.vmax)
                                      * DCTSIZE2 * sizeof(JCOEF));
    if (need <= kPageMemoryLimit)
        return true;
    memory = need;
    return fail(tooLargeError(need));
}

bool Walk::readFrame(int marker, const unsigned char* s, std::size_t length, std::uint64_t dataBytes)
{
    if (frame.marker)
        return fail("damaged JPEG image (two frame headers)");
    frame.marker = marker;
    if (length < 6)
        return fail("damaged JPEG image (frame header too short)");
    const int precision = s[0];
    frame.height = static_cast<int>(be16(s + 1));
    frame.width = static_cast<int>(be16(s + 3));
    const int count = s[5];
    if (length != 6 + 3 * static_cast<std::size_t>(count) || count == 0)
        return fail("damaged JPEG image (frame header of the wrong length)");
    if (precision != 8)
        return fail("unsupported JPEG sample precision (" + std::to_string(precision) + " bits)");
    if (frame.width == 0 || frame.height == 0)
        return fail("damaged JPEG image (no width or height in the frame header)");
    if (frame.width > kMaxSide || frame.height > kMaxSide)
        return fail("unsupported JPEG size (" + std::to_string(frame.width) + " x " + std::to_string(frame.height)
                    + " pixels: readers draw at most 65,500 a side)");
    frame.comps.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Component& c = frame.comps[static_cast<std::size_t>(i)];
        c.id = s[6 + 3 * i];
        c.h = s[7 + 3 * i] >> 4;
        c.v = s[7 + 3 * i] & 15;
        c.quant = s[8 + 3 * i];
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.quant > 3)
            return fail("damaged JPEG image (bad sampling factors or table number in the frame header)");
        frame.hmax = std::max(frame.hmax, c.h);
        frame.vmax = std::max(frame.vmax, c.v);
    }
    frame.mcusWide = (frame.width + 8 * frame.hmax - 1) / (8 * frame.hmax);
    frame.mcusHigh = (frame.height + 8 * frame.vmax - 1) / (8 * frame.vmax);
    std::uint64_t blocks = 0, padded = 0;
    for (Component& c : frame.comps) {
        const long long w = (static_cast<long long>(frame.width) * c.h + frame.hmax - 1) / frame.hmax;
        const long long h = (static_cast<long long>(frame.height) * c.v + frame.vmax - 1) / frame.vmax;
        c.blocksWide = static_cast<int>((w + 7) / 8);
        c.blocksHigh = static_cast<int>((h + 7) / 8);
        c.paddedWide = frame.mcusWide * c.h;
        c.paddedHigh = frame.mcusHigh * c.v;
        blocks += static_cast<std::uint64_t>(c.blocksWide) * static_cast<std::uint64_t>(c.blocksHigh);
        padded += static_cast<std::uint64_t>(c.paddedWide) * static_cast<std::uint64_t>(c.paddedHigh);
    }
    // Huffman-coded data spend at least one bit on every block: a frame with
    // more blocks than the file has bits is forged.
    const bool huffman = frame.marker == 0xC0 || frame.marker == 0xC1 || frame.marker == 0xC2;
    if (huffman && blocks > dataBytes * 8)
        return fail("damaged JPEG image (its data cannot cover the stated " + std::to_string(frame.width) + " x "
                    + std::to_string(frame.height) + " pixels)");
    // A progressive walk keeps one bit per coefficient of every block.
    memory = frame.marker == 0xC2 ? padded * 8 : 0;
    if (memory > kPageMemoryLimit)
        return fail(tooLargeError(memory));
    return decodeFits(frame.marker == 0xC2);
}

bool Walk::readTables(const unsigned char* s, std::size_t length)
{
    while (length > 0) {
        if (length < 17)
            return fail("damaged JPEG image (bad Huffman table)");
        const int cls = s[0] >> 4, id = s[0] & 15;
        int total = 0;
        for (int i = 1; i <= 16; ++i)
            total += s[i];
        if (cls > 1 || id > 3 || total > 256 || length < 17 + static_cast<std::size_t>(total))
            return fail("damaged JPEG image (bad Huffman table)");
        for (int i = 0; cls == 0 && i < total; ++i)
            if (s[17 + i] > 15)
                return fail("damaged JPEG image (bad Huffman table)");
        if (!tables[cls][id].build(cls == 1, s + 1, s + 17, total))
            return fail("damaged JPEG image (bad Huffman table)");
        s += 17 + total;
        length -= 17 + static_cast<std::size_t>(total);
    }
    return true;
}

bool Walk::readQuant(const unsigned char* s, std::size_t length)
{
    while (length > 0) {
        const int precision = s[0] >> 4, id = s[0] & 15;
        const std::size_t size = 1 + (precision ? 128 : 64);
        if (precision > 1 || id > 3 || length < size)
            return fail("damaged JPEG image (bad quantisation table)");
        quantDefined[id] = true;
        s += size;
        length -= size;
    }
    return true;
}

// At a restart marker: the buffered bits are dropped and the marker is read.
// A marker that is no restart marker ends the data (zero bits follow).
void Walk::restart(Bits& bits, long long& eobrun)
{
    bits.reset();
    eobrun = 0;
    const int m = src.nextMarker();
    if (m >= 0 && !isRst(m))
        src.p -= 2;   // left for the segment walk
    bits.stopped = m < 0 || !isRst(m);
}

bool Walk::walkScan(std::vector<ScanPart>& parts, int ss, int se, int ah)
{
    Bits bits(src);
    const bool progressive = frame.marker == 0xC2;
    const bool single = parts.size() == 1;
    // Blocks in coding order: one component's own blocks, or whole MCUs.
    const long long units = single ? static_cast<long long>(parts[0].comp->blocksWide) * parts[0].comp->blocksHigh
                                   : static_cast<long long>(frame.mcusWide) * frame.mcusHigh;
    long long eobrun = 0;
    int toRestart = restartInterval;
    Component* only = parts[0].comp;
    if (progressive && ss > 0 && only->nonzero.empty())
        only->nonzero.assign(static_cast<std::size_t>(only->paddedWide) * static_cast<std::size_t>(only->paddedHigh), 0);

    for (long long unit = 0; unit < units; ++unit) {
        if (restartInterval) {
            if (toRestart == 0) {
                restart(bits, eobrun);
                toRestart = restartInterval;
            }
            --toRestart;
        }
        if (!progressive) {
            for (const ScanPart& part : parts) {
                const int blocks = single ? 1 : part.comp->h * part.comp->v;
                for (int b = 0; b < blocks; ++b)
                    walkBlock(bits, *part.dc, *part.ac);
            }
        } else if (ss == 0) {
            for (const ScanPart& part : parts) {
                const int blocks = single ? 1 : part.comp->h * part.comp->v;
                for (int b = 0; b < blocks; ++b) {
                    if (ah == 0) {
                        const int s = bits.decode(*part.dc);
                        bits.need();
                        bits.skip(s);
                    } else {
                        bits.need();
                        bits.skip(1);
                    }
                }
            }
        } else {
            const long long row = unit / only->blocksWide, col = unit % only->blocksWide;
            std::uint64_t& nz = only->nonzero[static_cast<std::size_t>(row * only->paddedWide + col)];
            const Huffman& ac = *parts[0].ac;
            int k = ss;
            if (ah == 0) {
                if (eobrun > 0) {
                    --eobrun;
                } else {
                    for (; k <= se; ++k) {
                        const int rs = bits.decode(ac);
                        const int r = rs >> 4, size = rs & 15;
                        if (size) {
                            k += r;
                            bits.need();
                            bits.skip(size);
                            if (k < 64)
                                nz |= 1ull << k;
                        } else if (r == 15) {
                            k += 15;
                        } else {
                            eobrun = (1LL << r) - 1;
                            if (r)
                                eobrun += bits.get(r);
                            break;
                        }
                    }
                }
            } else {
                if (eobrun == 0) {
                    for (; k <= se; ++k) {
                        const int rs = bits.decode(ac);
                        int r = rs >> 4;
                        const int size = rs & 15;
                        if (size == 0 && r != 15) {
                            eobrun = 1LL << r;
                            if (r)
                                eobrun += bits.get(r);
                            break;
                        }
                        if (size)
                            bits.get(1);
                        // Past coefficients already set (a correction bit each)
                        // and r zero ones, to the one this code sets.
                        for (; k <= se; ++k) {
                            if (nz >> k & 1) {
                                bits.get(1);
                            } else {
                                if (r == 0)
                                    break;
                                --r;
                            }
                        }
                        if (size && k <= se)
                            nz |= 1ull << k;
                    }
                }
                if (eobrun > 0) {
                    // A correction bit for each coefficient already set.
                    const std::uint64_t band = k > se ? 0 : (~0ull << k) & (se >= 63 ? ~0ull : ~(~0ull << (se + 1)));
                    int left = __builtin_popcountll(nz & band);
                    while (left > 0) {
                        const int n = std::min(left, 24);
                        bits.get(n);
                        left -= n;
                    }
                    --eobrun;
                }
            }
        }
        if (bits.overrun())
            return truncated();
    }
    return true;
}

bool Walk::scan(const unsigned char* s, std::size_t length)
{
    if (!frame.marker)
        return fail("damaged JPEG image (image data before the frame header)");
    if (++scans > kMaxJpegScans)
        return fail("unsupported JPEG image (more than " + std::to_string(kMaxJpegScans) + " scans)");
    const int count = length ? s[0] : 0;
    if (count < 1 || count > 4 || length != 4 + 2 * static_cast<std::size_t>(count))
        return fail("damaged JPEG image (bad scan header)");
    const int ss = s[1 + 2 * count], se = s[2 + 2 * count];
    const int ah = s[3 + 2 * count] >> 4, al = s[3 + 2 * count] & 15;
    const bool progressive = frame.marker == 0xC2;
    if (progressive) {
        const bool dc = ss == 0;
        if ((dc && se != 0) || (!dc && (se < ss || se > 63 || count != 1)) || al > 13 || (ah && ah != al + 1))
            return fail("damaged JPEG image (bad progressive scan parameters)");
    }
    std::vector<ScanPart> parts;
    int blocksPerMcu = 0;
    for (int i = 0; i < count; ++i) {
        const int id = s[1 + 2 * i], td = s[2 + 2 * i] >> 4, ta = s[2 + 2 * i] & 15;
        auto it = std::find_if(frame.comps.begin(), frame.comps.end(), [id](const Component& c) { return c.id == id; });
        if (it == frame.comps.end() || td > 3 || ta > 3)
            return fail("damaged JPEG image (bad scan header)");
        if (!quantDefined[it->quant])
            return fail("damaged JPEG image (quantisation table " + std::to_string(it->quant) + " not defined)");
        blocksPerMcu += it->h * it->v;
        parts.push_back({&*it, &tables[0][td], &tables[1][ta]});
        const bool needDc = !progressive || (ss == 0 && ah == 0);
        const bool needAc = !progressive || ss > 0;
        const bool huffman = frame.marker == 0xC0 || frame.marker == 0xC1 || progressive;
        if (huffman && ((needDc && !parts.back().dc->defined) || (needAc && !parts.back().ac->defined)))
            return fail("damaged JPEG image (Huffman table not defined)");
    }
    if (count > 1 && blocksPerMcu > 10)
        return fail("damaged JPEG image (bad sampling factors in the scan)");
    if (scans == 1 && !progressive && count < static_cast<int>(frame.comps.size()) && !decodeFits(true))
        return false;
    const bool huffman = frame.marker == 0xC0 || frame.marker == 0xC1 || progressive;
    return !huffman || !walkData || walkScan(parts, ss, se, ah);
}

bool walk(Source& src, std::uint64_t dataBytes, JpegInfo& info, std::string& error, int decodeCopies,
          bool walkData = true);

// A table that can't be allocated refuses the page. `decodeCopies` >= 0: the
// walk is for a decode of the page (see Walk::decodeFits).
bool walkChecked(Source& src, std::uint64_t dataBytes, JpegInfo& info, std::string& error, int decodeCopies = -1,
                 bool walkData = true)
{
    try {
        return walk(src, dataBytes, info, error, decodeCopies, walkData);
    } catch (const std::bad_alloc&) {
        format::noMemory(error, info.refusal, false);
        return false;
    }
}

bool walk(Source& src, std::uint64_t dataBytes, JpegInfo& info, std::string& error, int decodeCopies, bool walkData)
{
    info = JpegInfo();
    if (!src.ensure(4) || src.p[0] != 0xFF || src.p[1] != 0xD8) {
        error = "not a JPEG image";
        return false;
    }
    src.p += 2;
    Walk w {src, {}, {}, {}, 0, 0, 0, decodeCopies, walkData, {}};
    bool sawScan = false;
    while (true) {
        const int m = src.nextMarker();
        if (m < 0) {
            error = src.readErrno ? std::string("read error: ") + std::strerror(src.readErrno)
                : sawScan ? "truncated JPEG image (the scan data ends without an end-of-image marker)"
                          : "truncated JPEG image (the header ends before the image data)";
            return false;
        }
        if (m == 0xD9) {
            if (sawScan)
                break;
            error = "damaged JPEG image (end-of-image marker before any image data)";
            return false;
        }
        if (m == 0xD8) {
            error = "damaged JPEG image (a second start-of-image marker)";
            return false;
        }
        if (m == 0x01 || isRst(m))
            continue;
        if (!src.ensure(2) || be16(src.p) < 2 || !src.ensure(be16(src.p))) {
            error = "truncated JPEG image (a header segment is cut short)";
            return false;
        }
        const std::size_t length = be16(src.p) - 2;
        const unsigned char* s = src.p + 2;
        bool ok = true;
        if (isFrameMarker(m)) {
            // Huffman-coded baseline, extended and progressive frames only:
            // arithmetic-coded data is not walked, and readers take no
            // lossless or hierarchical frames.
            if (m == 0xC9 || m == 0xCA) {
                error = "unsupported JPEG coding (arithmetic, SOF" + std::to_string(m - 0xC0) + ")";
                return false;
            }
            if (m != 0xC0 && m != 0xC1 && m != 0xC2) {
                error = "unsupported JPEG process (SOF" + std::to_string(m - 0xC0) + ")";
                return false;
            }
            ok = w.readFrame(m, s, length, dataBytes);
        } else if (m == 0xC4) {
            ok = w.readTables(s, length);
        } else if (m == 0xDB) {
            ok = w.readQuant(s, length);
        } else if (m == 0xDD) {
            ok = length >= 2;
            w.restartInterval = ok ? static_cast<int>(be16(s)) : 0;
        } else if (m == 0xE0 && length >= 14 && std::memcmp(s, "JFIF", 5) == 0) {
            const unsigned unit = s[7];
            const double x = be16(s + 8), y = be16(s + 10);
            const double scale = unit == 1 ? 1 : unit == 2 ? 2.54 : 0;
            info.xdpi = usableDpi(x * scale);
            info.ydpi = usableDpi(y * scale);
        } else if (m == 0xEE && length >= 12 && std::memcmp(s, "Adobe", 5) == 0) {
            info.adobeCmyk = true;
        }
        if (!ok) {
            error = w.error.empty() ? "damaged JPEG image (bad segment)" : w.error;
            info.memory = w.memory;   // says what a refused walk would have held
            return false;
        }
        src.p = s + length;
        if (m == 0xDA) {
            if (!w.scan(s, length)) {
                error = w.error;
                info.memory = w.memory;
                return false;
            }
            sawScan = true;
        }
    }
    info.width = w.frame.width;
    info.height = w.frame.height;
    info.components = static_cast<int>(w.frame.comps.size());
    info.adobeCmyk = info.adobeCmyk && info.components == 4;
    info.frame = w.frame.marker;
    info.memory = w.memory;
    if (info.components != 1 && info.components != 3 && info.components != 4) {
        error = "unsupported JPEG colour layout";
        return false;
    }
    return true;
}

} // namespace

bool probeJpeg(const unsigned char* data, std::size_t size, JpegInfo& info, std::string& error)
{
    if (!data || size < 4) {
        error = "not a JPEG image";
        return false;
    }
    Source src(data, size);
    return walkChecked(src, size, info, error);
}

namespace format {

bool probeOwnJpeg(const unsigned char* data, std::size_t size, JpegInfo& info, std::string& error)
{
    if (!data || size < 4) {
        error = "not a JPEG image";
        return false;
    }
    Source src(data, size);
    return walkChecked(src, size, info, error, -1, false);
}

// A window that can't be allocated refuses the page as the walk's tables do.
bool probeJpegOpen(int fd, std::uint64_t size, JpegInfo& info, std::string& error)
{
    try {
        Source src(fd);
        return walkChecked(src, size, info, error);
    } catch (const std::bad_alloc&) {
        format::noMemory(error, info.refusal, false);
        return false;
    }
}

bool probeJpegForDecode(const PageBytes& bytes, int copies, JpegInfo& info, std::string& error)
{
    if (bytes.data()) {
        Source src(bytes.data(), static_cast<std::size_t>(bytes.size()));
        return walkChecked(src, bytes.size(), info, error, std::max(copies, 0));
    }
    try {
        Source src(bytes.fd());
        return walkChecked(src, bytes.size(), info, error, std::max(copies, 0));
    } catch (const std::bad_alloc&) {
        format::noMemory(error, info.refusal, false);
        return false;
    }
}

} // namespace format

namespace {

bool probeNow(const std::string& path, JpegInfo& info, std::string& error, FileStamp* stamp)
{
    // Without blocking: a FIFO is refused, not waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) {
        error = path + ": not a regular file";
    } else if (st.st_size == 0) {
        error = path + ": empty file";
        ok = false;
    } else {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        try {
            Source src(fd);
            ok = walkChecked(src, static_cast<std::uint64_t>(st.st_size), info, error);
        } catch (const std::bad_alloc&) {
            format::noMemory(error, info.refusal, false);
            ok = false;
        }
        // Bytes written over the file during the walk: what it saw is no
        // one content, and the refusal says so.
        struct stat after {};
        if (::fstat(fd, &after) != 0 || FileStamp::of(after) != FileStamp::of(st))
            ok = format::changed(error, info.refusal);
        if (stamp)
            *stamp = FileStamp::of(st);
    }
    ::close(fd);
    return ok;
}

struct Result {
    bool done = false;
    bool ok = false;
    JpegInfo info;
    std::string error;
    FileStamp stamp;
};

std::atomic<CheckAhead::State*> current {nullptr};

int usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

} // namespace

class CheckAhead::State {
public:
    explicit State(const std::vector<std::string>& paths) : paths_(paths), results_(paths.size())
    {
        const int workers = std::min<int>(usableCores() - 1, static_cast<int>(paths.size()));
        window_ = static_cast<std::size_t>(std::max(workers, 0)) * 2 + 1;
        // Helpers start one at a time; those that can't start are gone
        // without (an exception out of here with helpers running would end
        // the process), and take() checks what none is left to check.
        try {
            threads_.reserve(static_cast<std::size_t>(std::max(workers, 0)));
            for (int i = 0; i < workers; ++i)
                threads_.emplace_back([this] { work(); });
        } catch (const std::exception&) {
        }
        std::lock_guard<std::mutex> lock(mutex_);
        window_ = threads_.size() * 2 + 1;
    }

    ~State()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }

    // The result for `path` when it is the next path or the last one taken;
    // false when the path is not where this list expects it.
    bool take(const std::string& path, Result& out)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::size_t i;
        if (taken_ < paths_.size() && paths_[taken_] == path) {
            i = taken_++;
            changed_.notify_all();
        } else if (taken_ > 0 && paths_[taken_ - 1] == path) {
            i = taken_ - 1;
        } else {
            return false;
        }
        // While the result is not there, this thread checks the next page
        // itself rather than wait.
        while (!results_[i].done) {
            if (next_ < paths_.size() && (next_ <= i || next_ < taken_ + window_)) {
                const std::size_t j = next_++;
                lock.unlock();
                run(j);
                lock.lock();
            } else {
                changed_.wait(lock);
            }
        }
        out = results_[i];
        return true;
    }

private:
    void run(std::size_t i)
    {
        Result r;
        r.ok = probeNow(paths_[i], r.info, r.error, &r.stamp);
        std::lock_guard<std::mutex> lock(mutex_);
        r.done = true;
        results_[i] = std::move(r);
        changed_.notify_all();
    }

    void work()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return stop_ || (next_ < paths_.size() && next_ < taken_ + window_); });
            if (stop_)
                return;
            const std::size_t i = next_++;
            lock.unlock();
            run(i);
            lock.lock();
        }
    }

    std::vector<std::string> paths_;
    std::vector<Result> results_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0;    // the next path to check
    std::size_t taken_ = 0;   // paths whose results were taken
    std::size_t window_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

CheckAhead::CheckAhead(const std::vector<std::string>& paths) : state_(nullptr)
{
    try {
        state_ = new State(paths);
    } catch (const std::bad_alloc&) {
        return;   // each page is checked when it is written
    }
    State* none = nullptr;
    if (!current.compare_exchange_strong(none, state_)) {
        delete state_;
        state_ = nullptr;
    }
}

CheckAhead::~CheckAhead()
{
    if (!state_)
        return;
    current.store(nullptr);
    delete state_;
}

bool probeJpegFile(const std::string& path, JpegInfo& info, std::string& error, FileStamp* stamp)
{
    Result r;
    struct stat st {};
    if (CheckAhead::State* ahead = current.load(); ahead && ahead->take(path, r) && r.done
        && ::stat(path.c_str(), &st) == 0 && FileStamp::of(st) == r.stamp) {
        info = r.info;
        error = r.error;
        if (stamp)
            *stamp = r.stamp;
        return r.ok;
    }
    return probeNow(path, info, error, stamp);
}

namespace format {

namespace {

// libjpeg's state for one page, freed with it, bitmap and all, whatever
// ends the decode; errors jump back to `failed`.
struct JpegDecode {
    JpegDecode() = default;
    ~JpegDecode() { jpeg_destroy_decompress(&cinfo); }
    JpegDecode(const JpegDecode&) = delete;
    JpegDecode& operator=(const JpegDecode&) = delete;

    jpeg_decompress_struct cinfo {};
    jpeg_error_mgr errors {};
    jpeg_source_mgr source {};
    std::jmp_buf failed {};
    const PageBytes* bytes = nullptr;
    std::uint64_t pos = 0;
    std::vector<unsigned char> window;
    Bitmap dib;
    bool noMemory = false;
    bool changed = false;   // libjpeg's frame is not the one checked
    std::vector<JSAMPLE> cmyk;
};

void jpegFailed(j_common_ptr cinfo)
{
    auto* d = static_cast<JpegDecode*>(cinfo->client_data);
    d->noMemory = d->noMemory || cinfo->err->msg_code == JERR_OUT_OF_MEMORY;
    std::longjmp(d->failed, 1);
}
void jpegWarning(j_common_ptr, int) {}

void sourceStart(j_decompress_ptr) {}
void sourceEnd(j_decompress_ptr) {}

boolean sourceFill(j_decompress_ptr cinfo)
{
    auto* d = static_cast<JpegDecode*>(cinfo->client_data);
    const long long got = d->bytes->readSome(d->pos, d->window.data(), d->window.size());
    if (got <= 0) {
        // The check saw the whole file: it changed, or can't be read.
        std::longjmp(d->failed, 1);
    }
    d->pos += static_cast<std::uint64_t>(got);
    d->source.next_input_byte = d->window.data();
    d->source.bytes_in_buffer = static_cast<std::size_t>(got);
    return TRUE;
}

void sourceSkip(j_decompress_ptr cinfo, long count)
{
    auto* d = static_cast<JpegDecode*>(cinfo->client_data);
    if (count <= 0)
        return;
    const auto n = static_cast<std::size_t>(count);
    if (n <= d->source.bytes_in_buffer) {
        d->source.next_input_byte += n;
        d->source.bytes_in_buffer -= n;
        return;
    }
    d->pos += n - d->source.bytes_in_buffer;
    d->source.bytes_in_buffer = 0;
}

// Decodes into d.dib; false on a libjpeg error or a page whose decoding would
// take more than a page's memory (page.memory then says how much).
bool runJpeg(JpegDecode& d, PageHeader& page, std::uint64_t extra)
{
    static_assert(FI_RGBA_BLUE == 0 && FI_RGBA_RED == 2, "FreeImage's pixels in BGR order");
    if (setjmp(d.failed))
        return false;
    jpeg_create_decompress(&d.cinfo);
    d.cinfo.src = &d.source;
    jpeg_read_header(&d.cinfo, TRUE);
    // The frame decoded is the frame checked: a file written over since is
    // not decoded at whatever it states now.
    const JpegInfo& checked = page.jpeg;
    if (d.cinfo.image_width != static_cast<JDIMENSION>(checked.width)
        || d.cinfo.image_height != static_cast<JDIMENSION>(checked.height)
        || d.cinfo.num_components != checked.components || d.cinfo.data_precision != 8 || d.cinfo.arith_code
        || static_cast<bool>(d.cinfo.progressive_mode) != (checked.frame == 0xC2)) {
        d.changed = true;
        return false;
    }
    const int components = d.cinfo.num_components;
    d.cinfo.out_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_EXT_BGR;
    d.cinfo.dct_method = JDCT_ISLOW;
    const unsigned width = d.cinfo.image_width, height = d.cinfo.image_height;
    // The pixels, and for a progressive file every coefficient of every block.
    std::uint64_t memory = bitmapBytes(width, height, components == 1 ? 8 : 24);
    if (jpeg_has_multiple_scans(&d.cinfo))
        for (int c = 0; c < components; ++c)
            memory += std::uint64_t(d.cinfo.comp_info[c].width_in_blocks + d.cinfo.max_h_samp_factor)
                * (d.cinfo.comp_info[c].height_in_blocks + d.cinfo.max_v_samp_factor) * DCTSIZE2 * sizeof(JCOEF);
    page.memory = addSat(memory, extra);
    if (tooLarge(page))
        return false;
    jpeg_start_decompress(&d.cinfo);
    d.dib.reset(allocate(width, height, components == 1 ? 8 : 24));
    if (!d.dib) {
        d.noMemory = true;
        return false;
    }
    if (components == 4)
        d.cmyk.resize(std::size_t(width) * 4);
    // Adobe writes CMYK inverted.
    const bool inverted = d.cinfo.saw_Adobe_marker;
    while (d.cinfo.output_scanline < height) {
        BYTE* line = FreeImage_GetScanLine(d.dib.get(), static_cast<int>(height - 1 - d.cinfo.output_scanline));
        JSAMPROW row = components == 4 ? d.cmyk.data() : line;
        jpeg_read_scanlines(&d.cinfo, &row, 1);
        for (unsigned x = 0; components == 4 && x < width; ++x) {
            const unsigned k = inverted ? row[4 * x + 3] : 255 - row[4 * x + 3];
            for (int i = 0; i < 3; ++i) {
                const unsigned v = inverted ? row[4 * x + i] : 255 - row[4 * x + i];
                line[3 * x + 2 - i] = static_cast<BYTE>(v * k / 255);
            }
        }
    }
    jpeg_finish_decompress(&d.cinfo);
    // The resolution as FreeImage keeps it: dots per metre.
    const double perMetre = d.cinfo.density_unit == 1 ? 1 / 0.0254 : d.cinfo.density_unit == 2 ? 100 : 0;
    if (perMetre > 0) {
        FreeImage_SetDotsPerMeterX(d.dib.get(), static_cast<unsigned>(d.cinfo.X_density * perMetre + 0.5));
        FreeImage_SetDotsPerMeterY(d.dib.get(), static_cast<unsigned>(d.cinfo.Y_density * perMetre + 0.5));
    }
    return true;
}

} // namespace

FIBITMAP* decodeJpeg(const PageBytes& bytes, PageHeader& page, std::uint64_t extra, std::string& error)
{
    JpegDecode d;
    d.bytes = &bytes;
    d.window.resize(1 << 16);
    d.source.init_source = sourceStart;
    d.source.fill_input_buffer = sourceFill;
    d.source.skip_input_data = sourceSkip;
    d.source.resync_to_restart = jpeg_resync_to_restart;
    d.source.term_source = sourceEnd;
    d.cinfo.client_data = &d;
    d.cinfo.err = jpeg_std_error(&d.errors);
    d.errors.error_exit = jpegFailed;
    d.errors.emit_message = jpegWarning;
    if (!runJpeg(d, page, extra)) {
        if (d.changed)
            changed(error, page.jpeg.refusal);
        else if (tooLarge(page))
            error = tooLargeError(page.memory);
        else if (d.noMemory)
            noMemory(error, page.jpeg.refusal, true);
        else
            error = "damaged JPEG image (libjpeg refused it)";
        return nullptr;
    }
    return d.dib.release();
}

} // namespace format

} // namespace docwriter
