// Driver JFIF writer: joins a page's device JPEG strips into one JFIF stream
// in a growing block, writing the header in front of the data at the end.
// Generation 1's record has no table-order or APP14 fields.
#pragma once

#include <cstdint>

struct _JFIF {
    unsigned char* pJFIF;  // stream start: the block start before the header, then the SOI
    int nJFIFSize;         // bytes from pJFIF (before the header: 1024 bytes of room plus data)
    int nJFIFMemSize;
    int nBitPerPixel;  // 1, 8 or 24
    int nWidth;
    int nHeight;
    int nHeightStrip;
    unsigned nResolutionX;
    unsigned nResolutionY;
    int nSampling;  // 0 1x1, 1 H2V1, 2 H1V2, 3 H2V2 (luminance; chrominance 1x1)
    int nDRI;       // 0: no restart markers
#if LLD_GEN != 1
    int nZigZagTables;
#endif
    const unsigned char* pLumaTable;
    const unsigned char* pChromaTable;
#if LLD_GEN != 1
    unsigned nAdobe;
#endif
    struct {
        unsigned char* pJFIFMem;  // owned block, freed by QXJFIFFree
        int nHasHeader;
        int nRSTCount;
        int nHeightPos;
        int nDRINumPos;
        int nLowMemory;  // a strip was refused for want of memory: no more until QXJFIFFree
    } in;
};

enum : int {
    QXJFIF_OK = 1,
    QXJFIF_WRONG_PARAMETERS = -1,
    QXJFIF_NOT_SUPPORTED = -3,
    QXJFIF_WRONG_SEQUENCE = -4,
    QXJFIF_LOW_MEMORY = -5,
    QXJFIF_INVALID_MCU_COUNT = -8,
};

int QXJFIFWrite(_JFIF* pJFIF, unsigned char* pECSData, int nECSDataSize, int nDoWriteHeader);
void QXJFIFFree(_JFIF* pJFIF);
int QXJFIFGetDRI(int nSampling, int nBitPerPixel, int nWidth, int nHeightStrip, int* pnDRI);
int QXJFIFGetQuantTb(int nSize, int nChannels, int nSampling, int nDocWidth, int nDocHeight,
                     unsigned char* pLumaTable, unsigned char* pChromaTable);
int QXJFIFGetQuantTbQuality(int nQuality, int nSampling, int nChannels, unsigned char* pLumaTable,
                            unsigned char* pChromaTable);
int QXJFIFGetQuantTbLM(int nQuality, unsigned char* pLumaTable, unsigned char* pChromaTable);
void PutWordBuffer(unsigned short value, unsigned char* out);
