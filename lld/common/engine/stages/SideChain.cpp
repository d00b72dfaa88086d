/*
 * Feeds a page's data blocks to one stage chain, or hands them on untouched when there is none,
 * and at debug levels above 2 mirrors the bytes into raw files. StartPage sets the page number
 * that the dump names are built from and removes that page's old files; Run then appends to them,
 * so StartPage has to come first. The two pipe helpers at the end share no state with the class.
 */
#include "SideChain.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "DbgPrint.h"

namespace {

#if LLD_GEN == 1
constexpr unsigned kLogLevel = 1;
constexpr bool kDumpEmptyResults = false;  // a stage that gave nothing leaves no file
#else
constexpr unsigned kLogLevel = 2;
constexpr bool kDumpEmptyResults = true;
#endif

constexpr uint32_t kZeroPiece = 0x10000;

bool Dumping() { return gdwDebugLevel > 2; }

}  // namespace

SideChain::SideChain(CImageProcess* c, std::string stageDump, std::string passDump)
    : chain(c), stageDump_(std::move(stageDump)), passDump_(std::move(passDump))
{
}

std::string SideChain::StageName(unsigned stage) const
{
    char tail[32];
    // Stage 2 of page 7 gives the tail "02-007.raw".
    std::snprintf(tail, sizeof tail, "%02u-%03u.raw", stage, page_);
    return stageDump_ + tail;
}

std::string SideChain::PassName() const
{
    char tail[32];
    std::snprintf(tail, sizeof tail, "-%03u.raw", page_);
    return passDump_ + tail;
}

void SideChain::StartPage(unsigned page)
{
    page_ = page;
    if (chain)
        chain->Reset();
    if (!Dumping())
        return;
    if (!chain && !passDump_.empty())
        DeleteDebugRawFile(PassName().c_str());
    for (unsigned i = 0; chain && i < chain->dwStageCount; ++i)
        DeleteDebugRawFile(StageName(i).c_str());
}

bool SideChain::Run(uint8_t* in, uint32_t size, uint8_t** out, uint32_t* outSize)
{
    if (!chain) {
        DbgPrintf(kLogLevel, "ImageProcessThread : No need process, pass data.");
        if (Dumping() && !passDump_.empty())
            AppendDebugRawFile(PassName().c_str(), in, size);
        *out = in;
        *outSize = size;
        return true;
    }
    DbgPrintf(kLogLevel, "ImageProcessThread : Process start");
    const bool ok = chain->Process(in, size, out, outSize);
    DbgPrintf(kLogLevel, "ImageProcessThread : Process end");
    if (!ok || !Dumping())
        return ok;
    for (unsigned i = 0; i < chain->dwStageCount; ++i) {
        uint32_t n = 0;
        uint8_t* data = nullptr;
        // A stage whose result cannot be fetched is skipped without failing the run, since the
        // chain's own output is already set.
        if (chain->GetStageResult(i, &n, &data) && (n || kDumpEmptyResults))
            AppendDebugRawFile(StageName(i).c_str(), data, n);
    }
    return true;
}

bool WriteZeros(CExtPipe* out, uint32_t n, uint32_t piece)
{
    static const std::vector<uint8_t> zeros(kZeroPiece);
    piece = piece ? std::min(piece, kZeroPiece) : kZeroPiece;
    // With n = 150000 and piece 0 the writes are 65536, 65536 and 18928 bytes; n = 0 writes
    // nothing and succeeds.
    while (n) {
        const uint32_t k = std::min(n, piece);
        if (!out->Write(k, zeros.data()))
            return false;
        n -= k;
    }
    return true;
}

bool MakeRoom(CExtPipe* out, uint32_t n)
{
    // One enlargement may not make enough room, so the test is repeated after each.
    while (out->IsBufferFull(n))
        if (!out->EnlargeBuffer(n))
            return false;
    return true;
}
