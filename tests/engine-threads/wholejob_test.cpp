// Whole scan jobs through the exports against the emulated scanner: the pages
// of the registered model's plans equal its stage chain run over the emulated
// page, or libjpeg-turbo's decode of the device's JPEG stream.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "ImageProcess.h"
#include "ReadScan.h"
#include "ScanJobFixture.h"
#include "Scanner.h"
#include "ScannerModels.h"
#include "codec_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A feeder page of 320 pixels and 200 lines at `res` dpi.
SCANPARAMETER_UNION Request(uint32_t mode, uint16_t res, uint16_t method)
{
    SCANPARAMETER_UNION p = ScanJob::Gray();
    const uint32_t bits = mode == kScanColor ? 24 : 8;
    p.XRes = p.YRes = res;
    p.PixelNum = 320;
    p.Width = 320 * 300 / res;
    p.LineNum = 200;
    p.Length = 200 * 300 / res;
    p.ScanMode = mode;
    p.BitsPerPixel = bits;
    p.BytesPerLine = 320 * bits / 8;
    p.ScanMethod = method;
    return p;
}

// The model's chain of `side` run over `page` in pieces of `block` bytes.
Bytes RunChain(CScanner* model, unsigned side, const Bytes& page, size_t block)
{
    unsigned count = 0;
    CImageProcess_InitializeParameter* list = nullptr;
    model->GetImageProcessVariable(side, &count, &list);
    EXPECT_NE(count, 0u);
    CImageProcess chain;
    EXPECT_TRUE(chain.Initialize(count, list));
    Bytes out;
    Bytes piece;
    for (size_t at = 0; at < page.size(); at += block) {
        piece.assign(page.begin() + static_cast<long>(at),
                     page.begin() + static_cast<long>(std::min(page.size(), at + block)));
        uint8_t* result = nullptr;
        uint32_t n = 0;
        EXPECT_TRUE(chain.Process(piece.data(), static_cast<uint32_t>(piece.size()), &result, &n));
        out.insert(out.end(), result, result + n);
    }
    return out;
}

// The JPEG streams of the device's image reads, in order.
std::vector<Bytes> DeviceStreams(const std::vector<scansim::Record>& transcript)
{
    Bytes all;
    for (const scansim::Record& r : transcript)
        if (r.block[0] == 0xA8 && (r.block[3] << 8 | r.block[4]) == 0)
            all.insert(all.end(), r.dataIn.begin(), r.dataIn.end());
    std::vector<Bytes> streams;
    for (size_t at = 0; at + 3 < all.size();) {
        if (!(all[at] == 0xFF && all[at + 1] == 0xD8 && all[at + 2] == 0xFF)) {
            ++at;
            continue;
        }
        size_t end = at + 2;
        while (end + 1 < all.size() && !(all[end] == 0xFF && all[end + 1] == 0xD9))
            ++end;
        streams.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(end + 2));
        at = end + 2;
    }
    return streams;
}

int WorstDifference(const Bytes& a, const Bytes& b)
{
    int worst = a.size() == b.size() ? 0 : 256;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

class WholeJob : public ScanJob {
protected:
    // The device answers with `inquiry` from now on.
    void Inquiry(const scansim::InquiryRecord& inquiry)
    {
        dev->setInquiry(inquiry);
        Bytes data = inquiry.bytes();
        item->pScanner->SetInquiryData(data.data());
    }
    // The device-side parameters the model makes of `p`.
    SCANPARAMETER_UNION DeviceSide(const SCANPARAMETER_UNION& p)
    {
        SetParameter(p);
        item->pScanner->TransformScanParameter(item);
        SCANPARAMETER_UNION d;
        item->pScanner->GetNewScanParameter(&d);
        return d;
    }
    // One sheet whose sides are pictures of the device's geometry.
    scansim::Sheet Picture(const SCANPARAMETER_UNION& d, uint32_t seed)
    {
        const unsigned channels = d.BitsPerPixel / 8;
        scansim::Sheet s;
        s.front = scansim::SheetSide::picture(d.PixelNum, d.LineNum, channels, seed);
        s.rear = scansim::SheetSide::picture(d.PixelNum, d.LineNum, channels, seed + 50);
        return s;
    }
    // The pages of a one-sheet job, one scan call each, in whole pages.
    std::vector<Bytes> ScanSheet(unsigned sides)
    {
        std::vector<Bytes> pages;
        if (QXStartJob(0, &handle) != 0) {
            ADD_FAILURE() << "QXStartJob";
            return pages;
        }
        for (unsigned side = 0; side < sides; ++side) {
            bytes.clear();
            calls.clear();
            EXPECT_EQ(ScanPage(0), 0) << "side " << side;
            EXPECT_FALSE(calls.empty());
            if (!calls.empty()) {
                EXPECT_EQ(calls.back().codes, std::vector<int64_t>{QX_END_OF_PAGE});
            }
            pages.push_back(bytes);
        }
        ExpectJobEnded();
        return pages;
    }
    // libjpeg-turbo's accurate decode of a device stream, run through the chain
    // of `side` in the decode thread's strips when the page is scaled. The
    // codec's decode of these streams (small quantisers) lies within 2 of it in
    // gray and within 6 in colour, where its transform truncates and its colour
    // conversion has 12 fraction bits.
    static int DecodeBound(uint32_t mode) { return mode == kScanColor ? 6 : 2; }
    Bytes Decoded(const Bytes& stream, const SCANPARAMETER_UNION& d, unsigned side, bool scaled)
    {
        const peer::Decoded ref = peer::LibDecode(stream, peer::Idct::Accurate);
        EXPECT_TRUE(ref.ok) << ref.error;
        if (!scaled)
            return ref.image.pixels;
        const uint32_t lineBytes = d.PixelNum * (d.BitsPerPixel / 8);
        const uint32_t strip =
            std::min<uint32_t>(std::max<uint32_t>(16, item->dwIOReadBlock / lineBytes / 16 * 16), 0xFFF0);
        return RunChain(item->pScanner, side, ref.image.pixels, size_t{strip} * lineBytes);
    }
    // The pages of a one-sheet device JPEG job of `plan`, and the device's streams.
    std::vector<Bytes> ScanJpegSheet(const SCANPARAMETER_UNION& d, uint32_t seed, bool duplex, int plan,
                                     std::vector<Bytes>* streams)
    {
        dev->loadSheets({Picture(d, seed)});
        dev->clearTranscript();
        log.Mark();
        std::vector<Bytes> pages = ScanSheet(duplex ? 2 : 1);
        ExpectPlan(plan);
        *streams = DeviceStreams(dev->transcript());
        return pages;
    }
    void ExpectPlan(int plan)
    {
        EXPECT_NE(log.Text().find(" - Thread plan number = " + std::to_string(plan) + "\r\n"), std::string::npos)
            << plan;
    }
};

// 200 dpi on the registered model: scanned at 300 x 200 and scaled by its
// chain, one side (plan 1) and two sides in step (duplex mode 0, plan 5).
TEST_F(WholeJob, ScaledPagesEqualTheModelChain)
{
    struct Case {
        uint32_t mode;
        bool duplex;
        int plan;
    };
    const Case cases[] = {{kScanGray, false, 1}, {kScanColor, false, 1}, {kScanGray, true, 5}, {kScanColor, true, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.duplex ? " duplex" : " simplex"));
        const SCANPARAMETER_UNION ap = Request(c.mode, 200, c.duplex ? kMethodFeederDuplex : kMethodFeederFront);
        const SCANPARAMETER_UNION d = DeviceSide(ap);
        EXPECT_EQ(d.XRes, 300);
        EXPECT_EQ(d.YRes, 200);
        const scansim::Sheet sheet = Picture(d, 10);
        dev->loadSheets({sheet});
        log.Mark();
        const std::vector<Bytes> pages = ScanSheet(c.duplex ? 2 : 1);
        ExpectPlan(c.plan);
        const size_t block = item->dwIOReadBlock;
        ASSERT_EQ(pages.size(), c.duplex ? 2u : 1u);
        EXPECT_EQ(pages[0].size(), size_t{ap.BytesPerLine} * ap.LineNum);
        const scansim::SheetSide* sides[] = {&sheet.front, &sheet.rear};
        for (unsigned side = 0; side < pages.size(); ++side) {
            SCOPED_TRACE(side ? "rear" : "front");
            // The chain's lines, then the page's end padding up to the caller's lines.
            Bytes expected = RunChain(item->pScanner, side, sides[side]->samples, block);
            const size_t scaled = expected.size();
            ASSERT_LE(scaled, pages[side].size());
            expected.resize(pages[side].size());
            EOPPaddingFor(ap.ScanMode, ap.BitsPerPixel, expected.data() + scaled,
                          static_cast<uint32_t>(expected.size() - scaled), item->bPaddingValues + 3 * side);
            EXPECT_GE(scaled, size_t{ap.BytesPerLine} * (ap.LineNum - 1));
            EXPECT_TRUE(pages[side] == expected);
        }
    }
}

// Device JPEG on the registered model, two sides one after the other as such a
// device sends them: decoded for the caller (plans 128, 132), equal to
// libjpeg-turbo's decode of the device's streams (within DecodeBound), and
// decoded for the 200 dpi chain (plans 161, 165), equal to the chain run over
// that decode in the decoder's strips. Two sides end with an
// end of page each (duplex mode 7), or the front with an end of file (mode 6).
TEST_F(WholeJob, DeviceJpegDecoded)
{
    struct Case {
        uint32_t mode;
        uint16_t res;
        bool duplex;
        uint32_t ctrl;  // fixed length only adds the re-encode bit, which decoding for the caller overrides
        int plan;
        uint8_t duplexMode = 7;
    };
    const Case cases[] = {
        {kScanGray, 300, false, 0, 128},  {kScanColor, 300, false, 0, 128},
        {kScanGray, 300, true, 0, 132},   {kScanColor, 300, true, 0, 132},
        {kScanColor, 300, false, kCtrlFixedLength, 192}, {kScanGray, 300, true, kCtrlFixedLength, 196},
        {kScanGray, 200, false, 0, 161},  {kScanColor, 200, false, 0, 161},
        {kScanGray, 200, true, 0, 165},   {kScanColor, 200, true, 0, 165},
        {kScanGray, 300, true, 0, 132, 6}, {kScanColor, 300, true, 0, 132, 6},
        {kScanGray, 300, true, kCtrlFixedLength, 196, 6},
        {kScanGray, 200, true, 0, 165, 6},  {kScanColor, 200, true, 0, 165, 6},
    };
    Inquiry(EngineDevice());
    for (const Case& c : cases) {
        SCOPED_TRACE("plan " + std::to_string(c.plan) + (c.mode == kScanColor ? " colour" : " gray") + " mode " +
                     std::to_string(c.duplexMode));
        scansim::ScanSetup setup = JpegDuplexSetup();
        setup.duplexMode = c.duplexMode;
        dev->setScanSetup(setup);
        SCANPARAMETER_UNION ap = Request(c.mode, c.res, c.duplex ? kMethodFeederDuplex : kMethodFeederFront);
        ap.CtrlMode = c.ctrl;
        const SCANPARAMETER_UNION d = DeviceSide(ap);
        EXPECT_EQ(d.ScanMode, c.mode == kScanColor ? kScanColorJPEG2 : kScanGrayJPEG);
        std::vector<Bytes> streams;
        const std::vector<Bytes> pages = ScanJpegSheet(d, 20, c.duplex, c.plan, &streams);
        ASSERT_EQ(streams.size(), pages.size());
        const int bound = DecodeBound(c.mode);
        for (unsigned side = 0; side < pages.size(); ++side) {
            SCOPED_TRACE(side ? "rear" : "front");
            EXPECT_EQ(pages[side].size(), size_t{ap.BytesPerLine} * ap.LineNum);
            const Bytes expected = Decoded(streams[side], d, side, c.res != 300);
            EXPECT_LE(WorstDifference(pages[side], expected), bound);
        }
    }
}

// Three two-sided sheets of device JPEG in the modes whose sides come one
// after the other (6: the front ends with an end of file, 7), decoded for the
// caller (plan 132): six pages in order, in whole pages and 7-line blocks,
// each equal to libjpeg-turbo's decode of its device stream (within DecodeBound).
TEST_F(WholeJob, DeviceJpegDuplexThreeSheets)
{
    Inquiry(EngineDevice());
    for (uint8_t mode : {6, 7}) {
        for (uint32_t kind : {kScanGray, kScanColor}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + (kind == kScanColor ? " colour" : " gray"));
            scansim::ScanSetup setup = JpegDuplexSetup();
            setup.duplexMode = mode;
            dev->setScanSetup(setup);
            SCANPARAMETER_UNION ap = Request(kind, 300, kMethodFeederDuplex);
            ap.CtrlMode = 0;
            const SCANPARAMETER_UNION d = DeviceSide(ap);
            dev->loadSheets({Picture(d, 40), Picture(d, 41), Picture(d, 42)});
            dev->clearTranscript();
            log.Mark();
            ASSERT_EQ(QXStartJob(0, &handle), 0);
            std::vector<Bytes> pages;
            for (unsigned page = 0; page < 6; ++page) {
                bytes.clear();
                calls.clear();
                EXPECT_EQ(ScanPage(page % 2 ? 7 * ap.BytesPerLine : 0), 0) << page;
                ASSERT_FALSE(calls.empty()) << page;
                EXPECT_EQ(calls.back().codes, std::vector<int64_t>{QX_END_OF_PAGE}) << page;
                pages.push_back(bytes);
            }
            ExpectJobEnded();
            EXPECT_EQ(QXStopJob(0, &handle), 0);
            ExpectPlan(132);
            const std::vector<Bytes> streams = DeviceStreams(dev->transcript());
            ASSERT_EQ(streams.size(), pages.size());
            for (unsigned page = 0; page < pages.size(); ++page) {
                SCOPED_TRACE("page " + std::to_string(page));
                EXPECT_EQ(pages[page].size(), size_t{ap.BytesPerLine} * ap.LineNum);
                EXPECT_LE(WorstDifference(pages[page], Decoded(streams[page], d, page % 2, false)),
                          DecodeBound(kind));
            }
        }
    }
}

double Psnr(const Bytes& a, const Bytes& b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

// Device JPEG that the caller also wants as JPEG, on a model of the table with
// feature 64 and without 65: decoded and encoded again at a fixed length
// (plans 64, 68), or decoded for the 200 dpi chain and encoded (33, 37).
// libjpeg-turbo reads each page without a warning, close to the picture the
// device scanned (run through the chain where there is one).
TEST_F(WholeJob, DeviceJpegEncodedAgain)
{
    CScanner* model = FindModelTraits("CZandrel")->pCreate();
    Bytes inquiry = EngineDevice().bytes();
    model->SetInquiryData(inquiry.data());
    delete item->pScanner;
    item->pScanner = model;
    dev->setScanSetup(JpegDuplexSetup());
    struct Case {
        uint32_t mode;
        uint16_t res;
        bool duplex;
        int plan;
        double psnr;
    };
    const Case cases[] = {
        {kScanColorJPEG2, 300, false, 64, 30}, {kScanGrayJPEG, 300, false, 64, 35},
        {kScanColorJPEG2, 300, true, 68, 30},  {kScanGrayJPEG, 300, true, 68, 35},
        {kScanColorJPEG2, 200, false, 33, 30}, {kScanGrayJPEG, 200, false, 33, 35},
        {kScanColorJPEG2, 200, true, 37, 30},  {kScanGrayJPEG, 200, true, 37, 35},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("plan " + std::to_string(c.plan) + (c.mode == kScanGrayJPEG ? " gray" : " colour"));
        SCANPARAMETER_UNION ap =
            Request(c.mode == kScanGrayJPEG ? kScanGray : kScanColor, c.res, c.duplex ? kMethodFeederDuplex : kMethodFeederFront);
        ap.ScanMode = c.mode;
        ap.Compression = 0x84;
        const SCANPARAMETER_UNION d = DeviceSide(ap);
        std::vector<Bytes> streams;
        const std::vector<Bytes> pages = ScanJpegSheet(d, 30, c.duplex, c.plan, &streams);
        ASSERT_EQ(streams.size(), pages.size());
        for (unsigned side = 0; side < pages.size(); ++side) {
            SCOPED_TRACE(side ? "rear" : "front");
            const peer::Decoded got = peer::LibDecode(pages[side]);
            ASSERT_TRUE(got.ok) << got.error;
            EXPECT_EQ(got.warnings, 0);
            EXPECT_EQ(uint32_t(got.image.width), ap.PixelNum);
            EXPECT_EQ(uint32_t(got.image.height), ap.LineNum);
            const double psnr = Psnr(got.image.pixels, Decoded(streams[side], d, side, c.res != 300));
            EXPECT_GE(psnr, c.psnr);
        }
    }
}

}  // namespace
