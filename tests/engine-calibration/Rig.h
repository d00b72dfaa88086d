// A device item wired to the emulated scanner through scansim::SimIo, with a
// model object, a gamma store and the driver log in a private /tmp.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DbgPrint.h"
#include "IoObject.h"
#include "PrivateMounts.h"
#include "ScannerManager.h"
#include "ScannerModels.h"
#include "sim_io.h"

namespace rig {

using Bytes = std::vector<uint8_t>;

// Width and Length count in 300ths where XRes counts pixels: 64 pixels at 200 give Width 96, and
// LineNum 200 gives Length 300. The divisions round down, so a 1-bit line needs a multiple of 8
// pixels for BytesPerLine to cover all of them.
inline SCANPARAMETER_UNION Params(uint32_t mode, uint8_t bits, uint32_t pixels, uint16_t method = kMethodFeederFront,
                                  uint8_t filter = 0, uint8_t lines = 2, uint16_t xres = 300)
{
    SCANPARAMETER_UNION p = {};
    p.Version = 200;
    p.Size = 116;
    p.XRes = p.YRes = xres;
    p.Width = pixels * 300 / xres;
    p.Length = 300;
    p.PixelNum = pixels;
    p.LineNum = xres;
    p.BytesPerLine = pixels * bits / 8;
    p.ScanMode = mode;
    p.BitsPerPixel = bits;
    p.ScanMethod = method;
    p.ColorFilter = filter;
    p.byBackgroundLines = lines;
    p.Contrast = p.Brightness = 128;
    return p;
}

// Writes Debug.conf at `level` and starts the log.
inline void StartLog(unsigned level)
{
    // A log still running from an earlier start is closed before its directory goes, and the level
    // is on disk before InitializeDbg. A failed ASSERT leaves this function alone; the calling
    // test goes on.
    TerminateDbg();
    // Guards the rm -rf below: without the private mount it would hit the machine's own
    // /tmp/DrvLog.
    ASSERT_TRUE(private_mounts::Refusal().empty()) << private_mounts::Refusal();
    ASSERT_EQ(std::system("rm -rf /tmp/DrvLog"), 0);
    mkdir("/tmp/DrvLog", 0700);
    std::ofstream("/tmp/DrvLog/Debug.conf") << "DebugLevel " << level << "\nBufferedLog 0\n";
    InitializeDbg();
}

inline std::string ReadFile(const std::string& path)
{
    // A missing file reads as an empty string, so Count() on it gives 0.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Owns the model, while the item holds bare pointers to io, the model and the gamma store. Hence
// there are no copies, and the destructor body releases background and store while io and the
// model still live.
class Rig {
public:
    // Takes the model; `entries` per gamma table (256 or 512).
    explicit Rig(CScanner* model, unsigned entries = 256,
                 const scansim::InquiryRecord& inquiry = scansim::InquiryRecord())
        : scanner(model)
    {
        dev.setInquiry(inquiry);
        Bytes data = inquiry.bytes();
        scanner->SetInquiryData(data.data());
        item.pIoObject = &io;
        item.pScanner = scanner.get();
        // The store is eight tables, the rear four starting at this offset: byte 1,024 of 2,048
        // for 256 entries. Each table starts as the identity; with 512 entries the cast wraps, so
        // entry 440 holds 184.
        item.wGammaRearOffset = static_cast<uint16_t>(entries * 4);
        item.pGammaTable = new uint8_t[entries * 8];
        for (unsigned i = 0; i < entries * 8; ++i)
            item.pGammaTable[i] = static_cast<uint8_t>(i % entries);
    }
    ~Rig()
    {
        DoClearBackground(&item);
        delete[] item.pGammaTable;
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    static CScanner* Model(const char* name) { return FindModelTraits(name)->pCreate(); }

    // Client parameters in, device parameters made, window sent; the
    // transcript starts after it.
    void Job(const SCANPARAMETER_UNION& ap)
    {
        scanner->SetAPScanParameter(&ap);
        scanner->TransformScanParameter(&item);
        QX_WindowDataSet_VER2 window;
        scanner->GetWindowDescriptor(&item, &window);
        ASSERT_TRUE(io.SetWindow(window.Data, kWindowSize));
        // Commands() and Data() therefore count from the latest Job; driver calls made without a
        // Job between them add up.
        dev.clearTranscript();
    }
    SCANPARAMETER_UNION Device() const
    {
        SCANPARAMETER_UNION p;
        scanner->GetNewScanParameter(&p);
        return p;
    }
    // "READ 0x60", "SEND 0x82" ... of the transcript, without REQUEST SENSE.
    std::vector<std::string> Commands() const
    {
        std::vector<std::string> out;
        for (const scansim::Record& r : dev.transcript()) {
            // Only READ (0xA8) and SEND (0xAA) pass. The data type stands in bytes 3 and 4, high
            // byte first: 0x00 0x60 prints as 0x60.
            if (r.block[0] != 0xA8 && r.block[0] != 0xAA)
                continue;
            char text[32];
            std::snprintf(text, sizeof text, "%s 0x%X", r.block[0] == 0xA8 ? "READ" : "SEND",
                          r.block[3] << 8 | r.block[4]);
            out.push_back(text);
        }
        return out;
    }
    // Data of every SEND (or READ) of `dataType`, in order.
    std::vector<Bytes> Data(uint8_t opcode, uint16_t dataType) const
    {
        std::vector<Bytes> out;
        for (const scansim::Record& r : dev.transcript()) {
            if (r.block[0] == opcode && (r.block[3] << 8 | r.block[4]) == dataType)
                out.push_back(opcode == 0xA8 ? r.dataIn : r.dataOut);
        }
        return out;
    }

    // Must stay ahead of io, which is built on it: members are constructed in this order and
    // destroyed in reverse.
    scansim::Device dev{scansim::Generation::Two};
    scansim::SimIo io{dev};
    std::unique_ptr<CScanner> scanner;
    CScannerManagerScannerItem item;
};

// Log lines and debug files under /tmp/DrvLog of a private mount namespace.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartLog(1);
    }
    void TearDown() override
    {
        TerminateDbg();
        // The level is a global and would otherwise carry over into later tests of the same
        // process.
        gdwDebugLevel = 0;
        if (private_mounts::Refusal().empty())
            std::system("rm -rf /tmp/DrvLog");
    }
    std::string Log() const { return ReadFile("/tmp/DrvLog/QXDrv.txt"); }
    size_t Count(const std::string& line) const
    {
        const std::string text = Log();
        size_t n = 0;
        // Finds the text anywhere, also inside a longer line, and steps on by one character, so
        // overlapping matches count too.
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    }
};

}  // namespace rig
