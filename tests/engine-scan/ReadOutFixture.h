// Hand-fed read-out: an item with a plain model, two real final pipes, a
// read-out buffer and a callback that records every delivery.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ExtPipe.h"
#include "ReadScan.h"
#include "ScanRecords.h"
#include "Scanner.h"
#include "ScannerManager.h"

struct Delivery {
    bool null;
    uint32_t size;
    long lines, pixels;
    std::vector<uint8_t> data;
    std::vector<int64_t> codes;
};

class ReadOut : public ::testing::Test {
public:
    static constexpr long long MiB = 0x100000;

    CScanner scanner;
    CScannerManagerScannerItem item;
    CExtPipe front{2, 1ULL << 40, 2 * MiB, 8 * MiB};
    CExtPipe rear{2, 1ULL << 40, 2 * MiB, 8 * MiB};
    std::vector<Delivery> got;
    std::vector<long> results;  // callback results in turn, then 0
    void (*onDelivery)(ReadOut*) = nullptr;

    static ReadOut*& Current()
    {
        static ReadOut* current = nullptr;
        return current;
    }

    static long Record(uint32_t, uint32_t*, uint8_t* buffer, uint32_t size, long lines, long pixels,
                       STATUSLIST* list)
    {
        ReadOut* t = Current();
        Delivery d{buffer == nullptr, size, lines, pixels, {}, {}};
        if (buffer)
            d.data.assign(buffer, buffer + size);
        for (unsigned i = 0; i < 10; ++i)
            if (const int64_t code = list->llCodes[i])
                d.codes.push_back(code);
        t->got.push_back(d);
        if (t->onDelivery)
            t->onDelivery(t);
        const size_t i = t->got.size() - 1;
        return i < t->results.size() ? t->results[i] : 0;
    }

    void SetUp() override
    {
        Current() = this;
        CreateQxCriticalSection(&item.CancelSection);
        item.pScanner = &scanner;
        item.CallBack = Record;
        item.pFrontReadPipe = &front;
        item.pRearReadPipe = &rear;
        Page(kScanGray, 8, 8, 6);
    }
    void TearDown() override
    {
        std::free(item.pAPBuffer);
        QXJFIFFree(&item.JFIF);
        DestroyQxCriticalSection(&item.CancelSection);
        Current() = nullptr;
    }

    // Both parameter copies: `pixels` x `lines` in `mode`, fixed length, flatbed.
    void Page(uint32_t mode, uint8_t bits, uint32_t pixels, uint32_t lines)
    {
        SCANPARAMETER_UNION p = {};
        p.Version = 200;
        p.Size = 116;
        p.XRes = p.YRes = 300;
        p.PixelNum = pixels;
        p.LineNum = lines;
        p.BytesPerLine = (pixels * bits + 7) / 8;
        p.ScanMode = mode;
        p.BitsPerPixel = bits;
        p.CtrlMode = kCtrlPage | kCtrlFixedLength;
        scanner.APScanParameter = p;
        scanner.NewScanParameter = p;
    }
    uint32_t Bpl() const { return scanner.APScanParameter.BytesPerLine; }
    uint32_t PageBytes() const { return Bpl() * scanner.APScanParameter.LineNum; }

    // What the job start and the scan call leave: a buffer for one block (or
    // the page), the block, and the front page's read state.
    void Start(uint32_t block, uint32_t buffer = 0)
    {
        item.dwAPBufferSize = 0;
        std::free(item.pAPBuffer);
        item.pAPBuffer = nullptr;
        ASSERT_EQ(SetAPBlockSize(&item, buffer ? buffer : block ? block : PageBytes()), 0);
        item.dwAPBlockSize = block;
        FrontPage();
    }
    // What the page start leaves: a front page reads from the front read pipe,
    // a rear page of a two-sided sheet enters the reader at its rear stage.
    void FrontPage()
    {
        PageState(0);
        item.dwPacketRemain = 0;
        item.dwFrontBytes = 0;
        item.blForwardPending = 0;
        item.dwForwardPhase = 0;
        item.dwPrevPacketType = kPacketEndOfPage;
        item.pReadPipeFront = &front;
        item.pReadPipeRear = &rear;
    }
    void RearPage() { PageState(4); }
    void PageState(uint32_t stage)
    {
        item.dwReadStage = stage;
        item.bADFStatus = 1;
        item.blEOPPadding = 0;
        item.blHasMessage = 0;
        item.lMessage = 0;
        item.blNotEnoughData = 0;
    }

    static void Put(CExtPipe& pipe, uint32_t type, const std::vector<uint8_t>& data = {}, int32_t status = 0,
                    int32_t message = 0)
    {
        ImagePacketHeader h = {};
        h.type = type;
        h.bADFStatus = 1;
        h.dwSize = h.dwEffectiveSize = static_cast<uint32_t>(data.size());
        h.lStatusLong = status;
        h.lMessageStatusLong = message;
        ASSERT_TRUE(pipe.Write(sizeof h, reinterpret_cast<const unsigned char*>(&h)));
        if (!data.empty()) {
            ASSERT_TRUE(pipe.Write(static_cast<unsigned>(data.size()), data.data()));
        }
        if (type >= kPacketEndOfFile && type <= kPacketEndOfPage)
            pipe.IncreasePageCount();
    }
    static void PutInfo(CExtPipe& pipe, uint32_t width, uint32_t height, uint32_t size)
    {
        ImageInformationPayload info = {};
        info.dwImageWidth = width;
        info.dwImageHeight = height;
        info.dwImageSize = size;
        std::vector<uint8_t> bytes(sizeof info);
        std::memcpy(bytes.data(), &info, sizeof info);
        Put(pipe, kPacketImageInformation, bytes);
    }
    // Bytes 1, 2, 3 ... (mod 251), never the padding colour.
    static std::vector<uint8_t> Bytes(size_t n, unsigned seed = 0)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<uint8_t>(1 + (i + seed) % 251);
        return v;
    }

    // Every delivered byte in order.
    std::vector<uint8_t> Joined() const
    {
        std::vector<uint8_t> all;
        for (const Delivery& d : got)
            all.insert(all.end(), d.data.begin(), d.data.end());
        return all;
    }

    // What a page end would drop: everything left in both pipes.
    void Drain()
    {
        for (CExtPipe* pipe : {&front, &rear})
            if (pipe->DataSize() > 0)
                pipe->Read(static_cast<unsigned>(pipe->DataSize()), nullptr);
        item.dwPacketRemain = 0;
    }

    void Run()
    {
        ++item.dwPagesStarted;
        item.blAPStop = 0;
        APReadThread(&item);
    }
};
