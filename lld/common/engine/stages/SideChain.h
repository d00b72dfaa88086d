// One side's stage chain as the image-process threads run it: a page's data
// blocks through the chain with per-stage debug dumps, and the two pipe
// helpers the two-sided forms need. The caller reads the chain's status after
// a failed run and reports it in its own generation's form.
#pragma once

#include <cstdint>
#include <string>

#include "ExtPipe.h"
#include "ImageProcess.h"

class SideChain {
public:
    // `stageDump` prefixes a stage's dump name ("<stage %02u>-<page %03u>.raw"
    // follows); `passDump`, when not empty, names the dump of bytes that pass
    // without a chain ("-<page %03u>.raw" follows).
    SideChain(CImageProcess* chain, std::string stageDump, std::string passDump = std::string());

    // First data block of a page: resets the chain and, with dumps, removes
    // the page's dump files.
    void StartPage(unsigned page);
    // `size` bytes through the chain (none: the bytes themselves). On success
    // *out holds the result (valid until the next run) and, with dumps, every
    // stage's result is appended to its file. False: the chain's status tells.
    bool Run(uint8_t* in, uint32_t size, uint8_t** out, uint32_t* outSize);

    CImageProcess* chain;

private:
    std::string StageName(unsigned stage) const;
    std::string PassName() const;

    std::string stageDump_;
    std::string passDump_;
    unsigned page_ = 0;
};

// Writes n zero bytes to `out` in pieces of at most `piece` bytes (0: the
// largest piece). False after a failed write.
bool WriteZeros(CExtPipe* out, uint32_t n, uint32_t piece);
// Room for n more bytes in `out`, a block at a time past its maximum if need
// be. False when it cannot grow.
bool MakeRoom(CExtPipe* out, uint32_t n);
