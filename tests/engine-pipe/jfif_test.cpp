// Driver JFIF writer against libjpeg-turbo: its entropy data as bare strips,
// its whole streams as device streams, strips joined with restart markers;
// the table functions, the bi-level header, a caller's buffer, growth, the
// status table. Built once per driver generation (LLD_GEN).
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <setjmp.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "QXJFIFWriter.h"
#if LLD_GEN != 1
#include "DriverStatus.h"
#endif
#include "codec_peer.h"
#include "jpg_internal.h"

namespace {

// What the generations' writers do differently.
#if LLD_GEN == 1
constexpr bool kAdobe = false;  // a device's APP14 stays one of its segments
constexpr int kCommentLength = 56;
constexpr bool kHeaderOnFreshRecord = true;
constexpr int kGrownBy[2] = {0x200000, 0x400000};  // whole 2 MiB steps
constexpr int kZigZagModes[] = {0};
unsigned AdobeOf(const _JFIF&) { return 0; }
void SetZigZag(_JFIF*, int) {}
#else
constexpr bool kAdobe = true;
constexpr int kCommentLength = 68;
constexpr bool kHeaderOnFreshRecord = false;
constexpr int kGrownBy[2] = {0x200000 + 1128, 0x400000 + 1128};  // the need plus 1 MiB
constexpr int kZigZagModes[] = {0, 1};
unsigned AdobeOf(const _JFIF& r) { return r.nAdobe; }
void SetZigZag(_JFIF* r, int zigzag) { r->nZigZagTables = zigzag; }
#endif

using Bytes = std::vector<uint8_t>;

struct EncodeSpec {
    int sampling = 0;  // 0 1x1, 1 H2V1, 2 H1V2, 3 H2V2
    const uint8_t* luma = nullptr;
    const uint8_t* chroma = nullptr;
    int restartMcus = 0;
    bool rgb = false;  // coded as RGB: Adobe marker, no JFIF marker
    bool comment = false;
};

struct ErrorMgr {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

void ErrorExit(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
    cinfo->err->format_message(cinfo, err->message);
    longjmp(err->jump, 1);
}

const int kSamplingFactors[4][2] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}};

Bytes Encode(const peer::Image& img, const EncodeSpec& spec)
{
    jpeg_compress_struct cinfo;
    ErrorMgr err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = ErrorExit;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        ADD_FAILURE() << "libjpeg encode: " << err.message;
        jpeg_destroy_compress(&cinfo);
        std::free(out);
        return {};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(img.width);
    cinfo.image_height = static_cast<JDIMENSION>(img.height);
    cinfo.input_components = img.channels;
    cinfo.in_color_space = img.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    if (spec.rgb)
        jpeg_set_colorspace(&cinfo, JCS_RGB);
    unsigned basic[2][64];
    for (int i = 0; i < 64; ++i) {
        basic[0][i] = spec.luma[i];
        basic[1][i] = spec.chroma ? spec.chroma[i] : spec.luma[i];
    }
    jpeg_add_quant_table(&cinfo, 0, basic[0], 100, TRUE);
    jpeg_add_quant_table(&cinfo, 1, basic[1], 100, TRUE);
    if (img.channels == 3) {
        cinfo.comp_info[0].h_samp_factor = kSamplingFactors[spec.sampling][0];
        cinfo.comp_info[0].v_samp_factor = kSamplingFactors[spec.sampling][1];
    }
    cinfo.restart_interval = static_cast<unsigned>(spec.restartMcus);
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&cinfo, TRUE);
    if (spec.comment) {
        const char text[] = "device comment";
        jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(text), sizeof text - 1);
    }
    const size_t stride = static_cast<size_t>(img.width) * img.channels;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(img.pixels.data() + stride * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes result(out, out + size);
    std::free(out);
    return result;
}

struct Marker {
    uint8_t code;
    size_t at;      // offset of the FF
    size_t length;  // segment bytes after the marker
};

// Markers from the SOI through the SOS; `dataStart` is where entropy data begin.
std::vector<Marker> Markers(const Bytes& s, size_t* dataStart)
{
    std::vector<Marker> list;
    size_t i = 0;
    while (i + 1 < s.size() && s[i] == 0xFF) {
        const uint8_t code = s[i + 1];
        if (code == 0xD8) {
            list.push_back({code, i, 0});
            i += 2;
            continue;
        }
        if (i + 3 >= s.size())
            break;
        const size_t length = static_cast<size_t>(s[i + 2]) << 8 | s[i + 3];
        list.push_back({code, i, length});
        i += 2 + length;
        if (code == 0xDA)
            break;
    }
    *dataStart = i;
    return list;
}

// Entropy-coded data of a stream: after the SOS segment up to the EOI.
Bytes EntropyData(const Bytes& s)
{
    size_t start = 0;
    Markers(s, &start);
    EXPECT_GE(s.size(), start + 2);
    return Bytes(s.begin() + static_cast<long>(start), s.end() - 2);
}

std::vector<uint8_t> Codes(const std::vector<Marker>& list)
{
    std::vector<uint8_t> codes;
    for (const auto& m : list)
        codes.push_back(m.code);
    return codes;
}

// Writer output as bytes; frees the record.
Bytes Finish(_JFIF& rec, int* ret)
{
    *ret = QXJFIFWrite(&rec, nullptr, 0, 1);
    Bytes out;
    if (*ret == 1)
        out.assign(rec.pJFIF, rec.pJFIF + rec.nJFIFSize);
    QXJFIFFree(&rec);
    return out;
}

_JFIF Record(const peer::Image& img, int sampling, const uint8_t* luma, const uint8_t* chroma)
{
    _JFIF rec{};
    rec.nBitPerPixel = img.channels * 8;
    rec.nWidth = img.width;
    rec.nHeight = img.height;
    rec.nResolutionX = 300;
    rec.nResolutionY = 200;
    rec.nSampling = sampling;
    rec.pLumaTable = luma;
    rec.pChromaTable = chroma;
    return rec;
}

struct ImageCase {
    int channels;
    int sampling;
    int width;
};

std::vector<ImageCase> ImageCases()
{
    std::vector<ImageCase> cases;
    for (int width : {1, 17, 2551}) {
        cases.push_back({1, 0, width});
        for (int sampling = 0; sampling < 4; ++sampling)
            cases.push_back({3, sampling, width});
    }
    return cases;
}

std::string Name(const ImageCase& c)
{
    return (c.channels == 3 ? "colour sampling " + std::to_string(c.sampling) : std::string("gray")) + " width " +
           std::to_string(c.width);
}

constexpr int kHeight = 160;
constexpr int kStrip = 16;

// A photo page of a case, its size-scaled tables, the restart interval of one
// strip and the encode settings with those tables.
struct Page {
    peer::Image img;
    uint8_t luma[64], chroma[64];
    int dri = 0;
    EncodeSpec spec;
};

void MakePage(const ImageCase& c, int seed, int factor, Page* page)
{
    page->img = peer::PhotoPage(c.width, kHeight, c.channels, seed);
    ASSERT_EQ(QXJFIFGetQuantTb(factor, c.channels, c.sampling, c.width, kHeight, page->luma, page->chroma), 1);
    ASSERT_EQ(QXJFIFGetDRI(c.sampling, c.channels * 8, c.width, kStrip, &page->dri), 1);
    page->spec.sampling = c.sampling;
    page->spec.luma = page->luma;
    page->spec.chroma = page->chroma;
}

}  // namespace

// libjpeg-turbo's entropy data, cut at random bytes, as bare strips: the
// writer's header (APP0, COM, its tables, standard Huffman tables) makes a
// stream that decodes without warnings to libjpeg-turbo's own pixels.
TEST(JfifWriter, BareStripsFromLibjpeg)
{
    std::mt19937 rng(7);
    for (const ImageCase& c : ImageCases()) {
        SCOPED_TRACE(Name(c));
        peer::Image img = peer::PhotoPage(c.width, kHeight, c.channels, 3);
        uint8_t luma[64], chroma[64];
        ASSERT_EQ(QXJFIFGetQuantTb(1, c.channels, c.sampling, c.width, kHeight, luma, chroma), 1);
        EncodeSpec spec;
        spec.sampling = c.sampling;
        spec.luma = luma;
        spec.chroma = chroma;
        const Bytes reference = Encode(img, spec);
        const Bytes data = EntropyData(reference);

        _JFIF rec = Record(img, c.sampling, luma, chroma);
        for (size_t at = 0; at < data.size();) {
            const size_t n = std::min(data.size() - at, 1 + rng() % 5000);
            ASSERT_EQ(QXJFIFWrite(&rec, const_cast<uint8_t*>(data.data() + at), static_cast<int>(n), 0), 1);
            at += n;
        }
        int ret = 0;
        const Bytes stream = Finish(rec, &ret);
        ASSERT_EQ(ret, 1);

        size_t start = 0;
        const auto markers = Markers(stream, &start);
        const std::vector<uint8_t> expected =
            c.channels == 3 ? std::vector<uint8_t>{0xD8, 0xE0, 0xFE, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}
                            : std::vector<uint8_t>{0xD8, 0xE0, 0xFE, 0xDB, 0xC0, 0xC4, 0xC4, 0xDA};
        EXPECT_EQ(Codes(markers), expected);
        EXPECT_EQ(Bytes(stream.begin() + static_cast<long>(start), stream.end() - 2), data);
        EXPECT_EQ(stream[stream.size() - 2], 0xFF);
        EXPECT_EQ(stream.back(), 0xD9);
        // APP0 densities in dots per inch.
        EXPECT_EQ(Bytes(stream.begin() + 6, stream.begin() + 20),
                  (Bytes{'J', 'F', 'I', 'F', 0, 1, 0, 1, 0x01, 0x2C, 0x00, 0xC8, 0, 0}));
        EXPECT_EQ(markers[2].length, static_cast<size_t>(kCommentLength));

        const peer::Decoded ours = peer::LibDecode(stream), theirs = peer::LibDecode(reference);
        ASSERT_EQ(ours.error, "");
        EXPECT_EQ(ours.warnings, 0);
        EXPECT_EQ(ours.image.width, c.width);
        EXPECT_EQ(ours.image.height, kHeight);
        EXPECT_TRUE(ours.image.pixels == theirs.image.pixels);
        // The warning count is live: the stream without its end marker warns.
        EXPECT_GT(peer::LibDecode(Bytes(stream.begin(), stream.end() - 2)).warnings, 0);
    }
}

// libjpeg-turbo's whole stream as the device's own, with APP0 and COM (or
// APP14 when coded as RGB) and the height of one strip in its SOF, in
// 0x40000-byte transfers: the writer's opening replaces the device's, the SOF
// carries the page height, and the pixels are libjpeg-turbo's.
TEST(JfifWriter, DeviceStreamFromLibjpeg)
{
    const int kDeviceHeight = 480;  // the widest page spans several transfers
    for (const ImageCase& c : ImageCases()) {
        for (bool rgb : {false, true}) {
            if (rgb && c.channels == 1)
                continue;
            SCOPED_TRACE(Name(c) + (rgb ? " RGB" : ""));
            peer::Image img = peer::PhotoPage(c.width, kDeviceHeight, c.channels, 4);
            uint8_t luma[64], chroma[64];
            ASSERT_EQ(QXJFIFGetQuantTb(2, c.channels, c.sampling, c.width, kDeviceHeight, luma, chroma), 1);
            EncodeSpec spec;
            spec.sampling = c.sampling;
            spec.luma = luma;
            spec.chroma = chroma;
            spec.rgb = rgb;
            spec.comment = true;
            const Bytes reference = Encode(img, spec);
            size_t start = 0;
            const auto deviceMarkers = Markers(reference, &start);
            Bytes device = reference;
            size_t sofAt = 0;
            for (const auto& m : deviceMarkers)
                if (m.code == 0xC0)
                    sofAt = m.at;
            ASSERT_NE(sofAt, 0u);
            if (c.width == 2551) {
                EXPECT_GT(device.size(), 0x40000u) << "several transfers";
            }
            device[sofAt + 5] = 0;
            device[sofAt + 6] = kStrip;

            _JFIF rec{};
            rec.nResolutionX = rec.nResolutionY = 300;
            for (size_t at = 0; at < device.size(); at += 0x40000) {
                const size_t n = std::min<size_t>(device.size() - at, 0x40000);
                ASSERT_EQ(QXJFIFWrite(&rec, device.data() + at, static_cast<int>(n), 0), 1);
            }
            EXPECT_EQ(rec.nBitPerPixel, c.channels * 8);
            EXPECT_EQ(rec.nWidth, c.width);
            EXPECT_EQ(rec.nHeightStrip, kStrip);
            EXPECT_EQ(AdobeOf(rec), rgb && kAdobe ? 1u : 0u);
            if (c.channels == 3) {
                EXPECT_EQ(rec.nSampling, c.sampling);
            }
            rec.nHeight = kDeviceHeight;
            int ret = 0;
            const Bytes stream = Finish(rec, &ret);
            ASSERT_EQ(ret, 1);

            const auto markers = Markers(stream, &start);
            const bool adobe = rgb && kAdobe;
            std::vector<uint8_t> expected = {0xD8, static_cast<uint8_t>(adobe ? 0xEE : 0xE0), 0xFE};
            for (const auto& m : deviceMarkers)
                if (m.code != 0xE0 && !(m.code == 0xEE && kAdobe) && m.code != 0xFE && m.code != 0xD8)
                    expected.push_back(m.code);
            EXPECT_EQ(Codes(markers), expected);
            if (adobe) {
                EXPECT_EQ(Bytes(stream.begin() + 4, stream.begin() + 18),
                          (Bytes{0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0, 0, 0, 0, 0, 0, 0}));
            }
            EXPECT_EQ(std::string(stream.begin(), stream.end()).find("device comment"), std::string::npos);
            // From the first DQT on, the device's bytes, the SOF height now the page's.
            auto firstDqt = [](const std::vector<Marker>& list) {
                for (const auto& m : list)
                    if (m.code == 0xDB)
                        return m.at;
                return size_t(0);
            };
            const size_t ourDqt = firstDqt(markers), theirDqt = firstDqt(deviceMarkers);
            ASSERT_EQ(ourDqt, markers[rgb && !kAdobe ? 4 : 3].at);
            ASSERT_EQ(stream.size() - ourDqt, reference.size() - theirDqt);
            EXPECT_TRUE(std::equal(stream.begin() + static_cast<long>(ourDqt), stream.end(),
                                   reference.begin() + static_cast<long>(theirDqt)));

            const peer::Decoded ours = peer::LibDecode(stream), theirs = peer::LibDecode(reference);
            ASSERT_EQ(ours.error, "");
            EXPECT_EQ(ours.warnings, 0);
            EXPECT_EQ(ours.image.height, kDeviceHeight);
            // Behind a JFIF marker an RGB-coded page reads as YCbCr.
            if (!rgb || kAdobe) {
                EXPECT_TRUE(ours.image.pixels == theirs.image.pixels);
            }
        }
    }
}

// Strips coded apart, joined with a restart interval of one strip: RST0 to
// RST7, RST0 ... between them, and the entropy data byte for byte those of one
// encode with that restart interval. Bare strips get the interval asked for;
// device strips that each carry a header with that interval are joined so
// even when the caller asked for none.
TEST(JfifWriter, RestartJoinsMatchOneEncode)
{
    for (const ImageCase& c : ImageCases())
    for (bool ownHeaders : {false, true}) {
        SCOPED_TRACE(Name(c) + (ownHeaders ? " own headers" : " bare"));
        Page page;
        MakePage(c, 5, 1, &page);
        const peer::Image& img = page.img;
        const int dri = page.dri;
        EncodeSpec spec = page.spec;

        _JFIF rec = Record(img, c.sampling, page.luma, page.chroma);
        if (ownHeaders) {
            rec = _JFIF{};
            rec.nResolutionX = rec.nResolutionY = 300;
        } else {
            rec.nHeightStrip = kStrip;
            rec.nDRI = -1;  // settled from the strip height
        }
        EncodeSpec stripSpec = spec;
        stripSpec.restartMcus = ownHeaders ? dri : 0;
        const size_t stride = static_cast<size_t>(c.width) * c.channels;
        for (int y = 0; y < kHeight; y += kStrip) {
            peer::Image strip{c.width, kStrip, c.channels,
                              Bytes(img.pixels.begin() + static_cast<long>(stride * y),
                                    img.pixels.begin() + static_cast<long>(stride * (y + kStrip)))};
            Bytes data = Encode(strip, stripSpec);
            if (!ownHeaders)
                data = EntropyData(data);
            ASSERT_EQ(QXJFIFWrite(&rec, data.data(), static_cast<int>(data.size()), 0), 1);
        }
        EXPECT_EQ(rec.in.nRSTCount, kHeight / kStrip);
        rec.nHeight = kHeight;  // the page's height, from its information
        int ret = 0;
        const Bytes stream = Finish(rec, &ret);
        ASSERT_EQ(ret, 1);

        spec.restartMcus = dri;
        const Bytes reference = Encode(img, spec);
        EXPECT_EQ(EntropyData(stream), EntropyData(reference));
        size_t start = 0;
        const auto markers = Markers(stream, &start);
        bool found = false;
        for (const auto& m : markers) {
            if (m.code == 0xDD) {
                found = true;
                EXPECT_EQ(stream[m.at + 4] << 8 | stream[m.at + 5], dri);
            }
        }
        EXPECT_TRUE(found);
        std::vector<uint8_t> restarts;
        for (size_t i = start; i + 1 < stream.size(); ++i)
            if (stream[i] == 0xFF && stream[i + 1] >= 0xD0 && stream[i + 1] <= 0xD7)
                restarts.push_back(stream[i + 1]);
        std::vector<uint8_t> expected;
        for (int k = 0; k + 1 < kHeight / kStrip; ++k)
            expected.push_back(static_cast<uint8_t>(0xD0 + k % 8));
        EXPECT_EQ(restarts, expected);

        const peer::Decoded ours = peer::LibDecode(stream), theirs = peer::LibDecode(reference);
        ASSERT_EQ(ours.error, "");
        EXPECT_EQ(ours.warnings, 0);
        EXPECT_TRUE(ours.image.pixels == theirs.image.pixels);
    }
}

// A device stream holding the page's first strip (its SOF one strip high,
// a DRI segment of one strip), then the other strips as bare entropy data:
// joined with RST0, RST1 ... into the one stream libjpeg-turbo codes with
// that interval, which it decodes without warnings.
TEST(JfifWriter, DeviceStreamThenBareStrips)
{
    for (const ImageCase& c : ImageCases()) {
        SCOPED_TRACE(Name(c));
        Page page;
        MakePage(c, 6, 3, &page);
        page.spec.restartMcus = page.dri;
        const Bytes reference = Encode(page.img, page.spec);
        size_t start = 0;
        const auto deviceMarkers = Markers(reference, &start);
        // The strips: the entropy data between the restart markers.
        std::vector<Bytes> strips(1);
        for (size_t i = start; i + 2 < reference.size(); ++i) {
            if (reference[i] == 0xFF && reference[i + 1] >= 0xD0 && reference[i + 1] <= 0xD7) {
                strips.emplace_back();
                ++i;
            } else {
                strips.back().push_back(reference[i]);
            }
        }
        ASSERT_EQ(strips.size(), static_cast<size_t>(kHeight / kStrip));
        Bytes device(reference.begin(), reference.begin() + static_cast<long>(start));
        for (const auto& m : deviceMarkers)
            if (m.code == 0xC0)
                device[m.at + 6] = kStrip;  // height high byte is 0 below 256 lines
        device.insert(device.end(), strips[0].begin(), strips[0].end());
        device.insert(device.end(), {0xFF, 0xD9});

        _JFIF rec{};
        rec.nResolutionX = rec.nResolutionY = 300;
        rec.nDRI = -1;  // settled from the device's strip height
        ASSERT_EQ(QXJFIFWrite(&rec, device.data(), static_cast<int>(device.size()), 0), 1);
        for (size_t k = 1; k < strips.size(); ++k)
            ASSERT_EQ(QXJFIFWrite(&rec, strips[k].data(), static_cast<int>(strips[k].size()), 0), 1);
        rec.nHeight = kHeight;
        int ret = 0;
        const Bytes stream = Finish(rec, &ret);
        ASSERT_EQ(ret, 1);
        std::vector<uint8_t> expected = {0xD8, 0xE0, 0xFE};
        for (const auto& m : deviceMarkers)
            if (m.code != 0xE0 && m.code != 0xD8)
                expected.push_back(m.code);
        EXPECT_EQ(Codes(Markers(stream, &start)), expected);
        EXPECT_EQ(EntropyData(stream), EntropyData(reference));

        const peer::Decoded ours = peer::LibDecode(stream), theirs = peer::LibDecode(reference);
        ASSERT_EQ(ours.error, "");
        EXPECT_EQ(ours.warnings, 0);
        EXPECT_EQ(ours.image.height, kHeight);
        EXPECT_TRUE(ours.image.pixels == theirs.image.pixels);
    }
}

// Calls that fail, and what they leave behind.
TEST(JfifWriter, CallErrors)
{
    static const uint8_t table[64] = {16};
    uint8_t strip[] = {0x12, 0x34, 0x56};
    struct Case {
        const char* name;
        int width, height, dri, bpp, sampling;
        bool luma;
        int firstWrite;  // expected result of a strip append
        int header;      // expected result of the header call (generation 2)
    };
    const Case cases[] = {
        {"width 65536", 65536, 10, 0, 8, 0, true, -1, -4},
        {"negative height", 8, -1, 0, 8, 0, true, -1, -4},
        {"restart -2", 8, 8, -2, 8, 0, true, -8, -4},
        {"restart 65535 accepted", 8, 8, 65535, 8, 0, true, 1, 1},
        {"colour sampling 4", 8, 8, 0, 24, 4, true, 1, -1},
        {"no luminance table", 8, 8, 0, 8, 0, false, 1, -1},
        {"12 bits per pixel", 8, 8, 0, 12, 0, true, 1, -1},
        {"restart interval unknown without a strip height", 8, 8, -1, 8, 0, true, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _JFIF rec{};
        rec.nWidth = c.width;
        rec.nHeight = c.height;
        rec.nDRI = c.dri;
        rec.nBitPerPixel = c.bpp;
        rec.nSampling = c.sampling;
        rec.pLumaTable = c.luma ? table : nullptr;
        EXPECT_EQ(QXJFIFWrite(&rec, strip, sizeof strip, 0), c.firstWrite);
        const unsigned char* before = rec.pJFIF;
        const int size = rec.nJFIFSize;
        // Without a stream, generation 1's header call meets the same checks.
        const int header = kHeaderOnFreshRecord && c.firstWrite != 1 ? c.firstWrite : c.header;
        EXPECT_EQ(QXJFIFWrite(&rec, nullptr, 0, 1), header);
        if (header != 1) {
            EXPECT_EQ(rec.pJFIF, before);
            EXPECT_EQ(rec.nJFIFSize, size);
        }
        QXJFIFFree(&rec);
        EXPECT_EQ(rec.pJFIF, nullptr);
    }
    _JFIF fresh{};
    EXPECT_EQ(QXJFIFWrite(nullptr, strip, 3, 0), -1);
    EXPECT_EQ(QXJFIFWrite(&fresh, strip, 3, -1), -1);
    EXPECT_EQ(fresh.pJFIF, nullptr);
    QXJFIFFree(nullptr);

    // A first block past 2 GiB: low memory, the record unchanged.
    _JFIF huge{};
    huge.nWidth = huge.nHeight = 65535;
    Bytes big(5 << 20, 0x11);
    EXPECT_EQ(QXJFIFWrite(&huge, big.data(), static_cast<int>(big.size()), 0), -5);
    EXPECT_EQ(huge.pJFIF, nullptr);
    EXPECT_EQ(huge.nJFIFSize, 0);
}

// Tables in natural order are written zig-zag; tables already zig-zag as they are.
TEST(JfifWriter, TableOrder)
{
    uint8_t luma[64], chroma[64];
    for (int i = 0; i < 64; ++i) {
        luma[i] = static_cast<uint8_t>(i + 1);
        chroma[i] = static_cast<uint8_t>(100 + i);
    }
    for (int zigzag : kZigZagModes) {
        SCOPED_TRACE(zigzag);
        _JFIF rec{};
        rec.nBitPerPixel = 24;
        rec.nWidth = rec.nHeight = 16;
        SetZigZag(&rec, zigzag);
        rec.pLumaTable = luma;
        rec.pChromaTable = chroma;
        uint8_t strip[] = {0x55};
        ASSERT_EQ(QXJFIFWrite(&rec, strip, 1, 0), 1);
        int ret = 0;
        const Bytes s = Finish(rec, &ret);
        ASSERT_EQ(ret, 1);
        size_t start = 0;
        std::vector<Bytes> tables;
        for (const auto& m : Markers(s, &start))
            if (m.code == 0xDB)
                tables.emplace_back(s.begin() + static_cast<long>(m.at + 5), s.begin() + static_cast<long>(m.at + 69));
        ASSERT_EQ(tables.size(), 2u);
        // Zig-zag positions 0 to 3 are natural indexes 0, 1, 8, 16.
        EXPECT_EQ(Bytes(tables[0].begin(), tables[0].begin() + 4),
                  zigzag ? (Bytes{1, 2, 3, 4}) : (Bytes{1, 2, 9, 17}));
        EXPECT_EQ(tables[1][2], zigzag ? 102 : 108);
    }
    // Colour without a chrominance table: the luminance DQT only.
    _JFIF rec{};
    rec.nBitPerPixel = 24;
    rec.nWidth = rec.nHeight = 16;
    rec.pLumaTable = luma;
    uint8_t strip[] = {0x55};
    ASSERT_EQ(QXJFIFWrite(&rec, strip, 1, 0), 1);
    int ret = 0;
    const Bytes s = Finish(rec, &ret);
    ASSERT_EQ(ret, 1);
    size_t start = 0;
    EXPECT_EQ(Codes(Markers(s, &start)),
              (std::vector<uint8_t>{0xD8, 0xE0, 0xFE, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));
}

// A header call on a fresh record: generation 1 writes the header alone into
// a 6 MiB block (no end marker); generation 2 refuses it and allocates nothing.
TEST(JfifWriter, HeaderCallOnAFreshRecord)
{
    static const uint8_t table[64] = {16};
    _JFIF rec{};
    rec.nBitPerPixel = 8;
    rec.nWidth = 64;
    rec.nHeight = 32;
    rec.pLumaTable = table;
    if (!kHeaderOnFreshRecord) {
        EXPECT_EQ(QXJFIFWrite(&rec, nullptr, 0, 1), -4);
        EXPECT_EQ(rec.pJFIF, nullptr);
        EXPECT_EQ(rec.in.pJFIFMem, nullptr);
        return;
    }
    ASSERT_EQ(QXJFIFWrite(&rec, nullptr, 0, 1), 1);
    EXPECT_EQ(rec.nJFIFMemSize, 0x600000);
    const Bytes s(rec.pJFIF, rec.pJFIF + rec.nJFIFSize);
    size_t start = 0;
    EXPECT_EQ(Codes(Markers(s, &start)), (std::vector<uint8_t>{0xD8, 0xE0, 0xFE, 0xDB, 0xC0, 0xC4, 0xC4, 0xDA}));
    EXPECT_EQ(start, s.size());
    QXJFIFFree(&rec);
    EXPECT_EQ(rec.pJFIF, nullptr);
}

// A strip past the block grows it: the stream keeps both strips.
TEST(JfifWriter, Growth)
{
    static const uint8_t table[64] = {16};
    const int sizes[2] = {5 << 20, 7 << 20};  // behind a 4 MiB block holding 1,126 bytes
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(sizes[k]);
        _JFIF rec{};
        rec.nBitPerPixel = 8;
        rec.nWidth = rec.nHeight = 64;
        rec.pLumaTable = table;
        Bytes first(100, 0x11), second(static_cast<size_t>(sizes[k]), 0x22);
        ASSERT_EQ(QXJFIFWrite(&rec, first.data(), static_cast<int>(first.size()), 0), 1);
        ASSERT_EQ(rec.nJFIFMemSize, 0x400000);
        ASSERT_EQ(QXJFIFWrite(&rec, second.data(), static_cast<int>(second.size()), 0), 1);
        EXPECT_EQ(rec.nJFIFMemSize, 0x400000 + kGrownBy[k]);
        int ret = 0;
        const Bytes s = Finish(rec, &ret);
        ASSERT_EQ(ret, 1);
        Bytes data = first;
        data.insert(data.end(), second.begin(), second.end());
        size_t start = 0;
        Markers(s, &start);
        EXPECT_TRUE(Bytes(s.begin() + static_cast<long>(start), s.end() - 2) == data);
    }
}

// A strip that cannot get its room: the record keeps its block and refuses
// every later call, so no stream lacks a strip, until it is freed.
TEST(JfifWriter, NoStripAfterAFailedGrowth)
{
    static const uint8_t table[64] = {16};
    _JFIF rec{};
    rec.nBitPerPixel = 8;
    rec.nWidth = rec.nHeight = 64;
    rec.pLumaTable = table;
    uint8_t strip[16] = {0x11};
    ASSERT_EQ(QXJFIFWrite(&rec, strip, sizeof strip, 0), 1);
    const _JFIF before = rec;
    // Room for this strip would pass 2 GiB; its bytes are never read.
    EXPECT_EQ(QXJFIFWrite(&rec, strip, INT_MAX - 64, 0), -5);
    EXPECT_EQ(rec.pJFIF, before.pJFIF);
    EXPECT_EQ(rec.in.pJFIFMem, before.in.pJFIFMem);
    EXPECT_EQ(rec.nJFIFSize, before.nJFIFSize);
    EXPECT_EQ(rec.nJFIFMemSize, before.nJFIFMemSize);
    EXPECT_EQ(QXJFIFWrite(&rec, strip, sizeof strip, 0), -5);
    EXPECT_EQ(QXJFIFWrite(&rec, nullptr, 0, 1), -5);
    EXPECT_EQ(rec.nJFIFSize, before.nJFIFSize);
    QXJFIFFree(&rec);
    EXPECT_EQ(rec.in.nLowMemory, 0);

    // The freed record takes the next page.
    rec.nBitPerPixel = 8;
    rec.nWidth = rec.nHeight = 64;
    rec.pLumaTable = table;
    ASSERT_EQ(QXJFIFWrite(&rec, strip, sizeof strip, 1), 1);
    QXJFIFFree(&rec);
}

// Strips join without their end markers; a device header with a truncated
// segment stays data; the stream ends with one EOI.
TEST(JfifWriter, JoinsAndTruncatedHeaders)
{
    static const uint8_t table[64] = {8};
    _JFIF rec{};
    rec.nBitPerPixel = 8;
    rec.nWidth = 8;
    rec.nHeight = 16;
    rec.pLumaTable = table;
    uint8_t a[] = {0x01, 0x02, 0xFF, 0xD9};
    uint8_t b[] = {0x03, 0x04};
    ASSERT_EQ(QXJFIFWrite(&rec, a, sizeof a, 0), 1);
    ASSERT_EQ(QXJFIFWrite(&rec, b, sizeof b, 0), 1);
    int ret = 0;
    Bytes s = Finish(rec, &ret);
    ASSERT_EQ(ret, 1);
    EXPECT_EQ(Bytes(s.end() - 6, s.end()), (Bytes{0x01, 0x02, 0x03, 0x04, 0xFF, 0xD9}));

    // SOI, then a segment whose length runs past the data.
    _JFIF cut{};
    cut.nBitPerPixel = 8;
    cut.pLumaTable = table;
    uint8_t device[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x40, 0x08, 0x00};
    ASSERT_EQ(QXJFIFWrite(&cut, device, sizeof device, 1), 1);
    Bytes t(cut.pJFIF, cut.pJFIF + cut.nJFIFSize);
    EXPECT_EQ(Bytes(t.end() - 8, t.end()), (Bytes{0xFF, 0xC0, 0x00, 0x40, 0x08, 0x00, 0xFF, 0xD9}));
    EXPECT_EQ(cut.in.nHeightPos, 0);
    QXJFIFFree(&cut);
}

// Bi-level data get the 20-byte T.82 header and no end marker.
TEST(JfifWriter, JbigHeader)
{
    _JFIF rec{};
    rec.nBitPerPixel = 1;
    rec.nWidth = 2551;
    rec.nHeight = 3300;
    uint8_t data[] = {0xAA, 0xBB, 0xCC};
    ASSERT_EQ(QXJFIFWrite(&rec, data, sizeof data, 1), 1);
    const Bytes s(rec.pJFIF, rec.pJFIF + rec.nJFIFSize);
    EXPECT_EQ(s, (Bytes{0, 0, 1, 0, 0x00, 0x00, 0x09, 0xF7, 0x00, 0x00, 0x0C, 0xE4, 0, 0, 0, 0x80, 16, 0, 0, 0x40,
                        0xAA, 0xBB, 0xCC}));
    QXJFIFFree(&rec);
}

// A caller's own buffer: the stream ends at its start; too small a buffer is -4.
TEST(JfifWriter, CallersBuffer)
{
    static const uint8_t table[64] = {2};
    uint8_t strip[100];
    for (int i = 0; i < 100; ++i)
        strip[i] = static_cast<uint8_t>(i);
    for (int size : {4096, 1100}) {
        SCOPED_TRACE(size);
        Bytes buffer(size);
        _JFIF rec{};
        rec.pJFIF = buffer.data();
        rec.nJFIFMemSize = size;
        rec.nBitPerPixel = 8;
        rec.nWidth = rec.nHeight = 8;
        rec.pLumaTable = table;
        const int ret = QXJFIFWrite(&rec, strip, sizeof strip, 1);
        if (size == 4096) {
            ASSERT_EQ(ret, 1);
            EXPECT_EQ(rec.pJFIF, buffer.data());
            EXPECT_EQ(buffer[0], 0xFF);
            EXPECT_EQ(buffer[1], 0xD8);
            EXPECT_EQ(Bytes(buffer.begin() + rec.nJFIFSize - 102, buffer.begin() + rec.nJFIFSize - 2),
                      Bytes(strip, strip + 100));
        } else {
            EXPECT_EQ(ret, -4);
        }
        EXPECT_EQ(rec.in.pJFIFMem, nullptr);
    }
}

TEST(JfifTables, RestartInterval)
{
    struct Case {
        int sampling, bpp, width, strip;
        int ret, dri;
    };
    const Case cases[] = {
        {3, 24, 100, 16, 1, 7},       {3, 24, 100, 24, -1, 0},   {0, 1, 100, 16, -3, 0},
        {0, 8, 17, 8, 1, 3},          {1, 24, 17, 8, 1, 2},      {2, 24, 17, 32, 1, 6},
        {3, 8, 17, 8, 1, 3},          {4, 24, 17, 16, -1, 0},    {0, 16, 17, 8, -1, 0},
        {0, 8, 0, 8, -1, 0},          {0, 8, 8, 0, -1, 0},       {0, 24, 65535, 72, -8, 73728},
        {0, 24, 65535, 64, -8, 65536}, {0, 24, 65535, 56, 1, 57344}, {3, 24, 2550, 16, 1, 160},
        {3, 24, 2550, 20, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sampling) + " " + std::to_string(c.bpp) + " " + std::to_string(c.width) +
                     " " + std::to_string(c.strip));
        int dri = -99;
        const int ret = QXJFIFGetDRI(c.sampling, c.bpp, c.width, c.strip, &dri);
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(dri, c.dri);
    }
    EXPECT_EQ(QXJFIFGetDRI(0, 8, 8, 8, nullptr), -1);
}

TEST(JfifTables, QuantisationTables)
{
    uint8_t luma[64], chroma[64];
    ASSERT_EQ(QXJFIFGetQuantTb(1, 1, 0, 100, 100, luma, chroma), 1);
    EXPECT_EQ(luma[0], 4);
    EXPECT_EQ(luma[63], 20);
    EXPECT_EQ(chroma[0], 4);
    EXPECT_EQ(chroma[63], 20);
    // Factor 8, colour, an A4 page at 600 dpi: offset 1; factor 3, gray, a
    // page under 40000 blocks: scale 15.1875, offset 14.
    ASSERT_EQ(QXJFIFGetQuantTb(8, 3, 0, 4960, 7016, luma, chroma), 1);
    EXPECT_EQ(Bytes(luma, luma + 8), (Bytes{5, 4, 4, 5, 8, 13, 17, 20}));
    ASSERT_EQ(QXJFIFGetQuantTb(3, 1, 0, 1000, 1000, luma, chroma), 1);
    EXPECT_EQ(Bytes(luma, luma + 8), Bytes(8, 4));
    // A larger page means coarser tables; a larger size finer ones.
    uint8_t big[64], bigChroma[64], fine[64], fineChroma[64];
    ASSERT_EQ(QXJFIFGetQuantTb(1, 3, 3, 5000, 7000, big, bigChroma), 1);
    ASSERT_EQ(QXJFIFGetQuantTb(4, 3, 3, 5000, 7000, fine, fineChroma), 1);
    for (int i = 0; i < 64; ++i) {
        EXPECT_GE(big[i], fine[i]);
        EXPECT_GE(big[i], 4);
    }
    for (auto bad : {std::make_pair(2, 0), std::make_pair(3, 4), std::make_pair(3, -1)}) {
        std::memset(luma, 0x5A, 64);
        EXPECT_EQ(QXJFIFGetQuantTb(1, bad.first, bad.second, 100, 100, luma, chroma), -1);
        EXPECT_EQ(luma[0], 0x5A);
    }
    EXPECT_EQ(QXJFIFGetQuantTb(1, 1, 0, 100, 100, nullptr, chroma), -1);

    std::memset(luma, 0x5A, 64);
    EXPECT_EQ(QXJFIFGetQuantTbQuality(101, 0, 3, luma, chroma), -1);
    EXPECT_EQ(luma[0], 0x5A);
    EXPECT_EQ(QXJFIFGetQuantTbQuality(-1, 0, 3, luma, chroma), -1);
    EXPECT_EQ(QXJFIFGetQuantTbQuality(50, 0, 3, nullptr, chroma), -1);
    // Quality 0, one channel: c 0.6, g 9.8, s 5.88, d 4.
    ASSERT_EQ(QXJFIFGetQuantTbQuality(0, 0, 1, luma, chroma), 1);
    EXPECT_EQ(luma[0], 4);
    EXPECT_EQ(luma[63], 17);
    uint8_t previous[64];
    std::memcpy(previous, luma, 64);
    for (int q = 10; q <= 100; q += 10) {
        ASSERT_EQ(QXJFIFGetQuantTbQuality(q, 0, 1, luma, chroma), 1);
        for (int i = 0; i < 64; ++i)
            EXPECT_LE(luma[i], previous[i]) << q;
        std::memcpy(previous, luma, 64);
    }

    EXPECT_EQ(QXJFIFGetQuantTbLM(16, luma, chroma), -1);
    EXPECT_EQ(QXJFIFGetQuantTbLM(-1, luma, chroma), -1);
    EXPECT_EQ(QXJFIFGetQuantTbLM(3, luma, nullptr), -1);
}

// The LM tables are the codec's own for quality n x 78 / 15 + 20.
TEST(JfifTables, LmTablesMatchTheCodec)
{
    for (int n = 0; n <= 15; ++n) {
        SCOPED_TRACE(n);
        uint8_t luma[64], chroma[64];
        ASSERT_EQ(QXJFIFGetQuantTbLM(n, luma, chroma), 1);
        JPGQuantTable codecLuma{}, codecChroma{};
        JPGQuantTable* pair[2] = {&codecLuma, &codecChroma};
        ASSERT_EQ(jpgInitBaselineDCTQuantTb(pair, n * 78 / 15 + 20), JPGMsg_Ok);
        EXPECT_EQ(Bytes(luma, luma + 64), Bytes(codecLuma.byQuant, codecLuma.byQuant + 64));
        EXPECT_EQ(Bytes(chroma, chroma + 64), Bytes(codecChroma.byQuant, codecChroma.byQuant + 64));
    }
}

#if LLD_GEN != 1
TEST(JfifTables, ResultToStatus)
{
    const std::pair<int, long> table[] = {{-8, -2005}, {-7, -2999}, {-6, -2006}, {-5, -2006}, {-4, -2999},
                                          {-3, -2005}, {-2, -2999}, {-1, -2005}, {1, 0},        {0, 0},
                                          {-9, 0},     {5, 0}};
    for (const auto& row : table)
        EXPECT_EQ(AnalyzeQXJFIFWriterErr(row.first), row.second) << row.first;
}
#endif

TEST(JfifTables, WordBuffer)
{
    uint8_t word[2];
    PutWordBuffer(0x1234, word);
    EXPECT_EQ(word[0], 0x12);
    EXPECT_EQ(word[1], 0x34);
}
