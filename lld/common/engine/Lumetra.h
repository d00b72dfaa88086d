// Thin wrapper of the built-in JPEG codec; one object for the driver.
// Generation 1 carries it without the codec linked: a call into a codec
// function the process lacks fails (Initialize false, other methods non-zero).
#pragma once

#if LLD_GEN == 1
#include "CodecImports.h"
#else
#include "lumetra.h"
#endif

class CLumetra {
public:
    CLumetra() = default;
    ~CLumetra();
    CLumetra(const CLumetra&) = delete;
    CLumetra& operator=(const CLumetra&) = delete;

    bool Initialize();
    void Terminate();
    long Lumetra_JpegDecoder(uint8_t* pSrc, void** pDes, NIDATA* pNi, unsigned long* size, long* pStatus);
    long Lumetra_JpegEncoder(uint8_t* pSrc, void** pDes, NIDATA* pNi, unsigned long* size, long* pStatus);
    long Lumetra_JpegCrop(uint8_t* pSrc, void** pDes, NIDATA* pNi, unsigned long* size, long* pStatus,
                          unsigned long srcSize, long* stripHeight);
    long Lumetra_JpegCropCont(uint8_t* pSrc, void** pDes, NIDATA* pNi, unsigned long* size, long* pStatus,
                              unsigned long srcSize, uint8_t* pSrcRequest, unsigned long requestSize,
                              long requestLines, long* stripHeight);
    void Lumetra_JFreeMemory(void* buffer);
};

extern CLumetra* pLumetra;
