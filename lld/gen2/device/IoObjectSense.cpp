// Sense decoding and the driver status tables.
#include <cstring>

#include "DbgPrint.h"
#include "DriverStatus.h"
#include "IoObject.h"

// Not sorted by code and holds positive codes as well as negative ones, so a lookup has to scan
// it.
const ErrorTableEntry ErrorTable[] = {
    {0, "OK"},
    {-2000, "Driver Busy"},
    {-2001, "Scanner Busy"},
    {-2003, "HandShake Time Out"},
    {-2005, "Parameter Check Error"},
    {-2006, "Allocate Memory Failed"},
    {-2008, "Scanner locked"},
    {-2009, "Scanner Warm up"},
    {-2010, "Read Abort"},
    {-2013, "Paper Jam"},
    {-2044, "Staple detected"},
    {-2014, "ADF Cover Open"},
    {-2033, "Occur skew"},
    {-3101, "Multiple feed"},
    {-2018, "not find winaspi"},
    {-2019, "not find scanner"},
    {-2021, "Back to Home Position Failed"},
    {-2022, "end of page"},
    {-2023, "System error"},
    {-2024, "Write NVRAM error"},
    {-2999, "unknow error"},
    {-3003, "Flatbed DRAM Error"},
    {-3004, "ADF DRAM Error"},
    {-3005, "Flatbed Lamp Error"},
    {-3006, "ADF Lamp Error"},
    {173, "Read data time out"},
    {172, "Send data time out"},
    {-3007, "Flatbed cover open"},
    {-2015, "No paper in ADF"},
    {-60000, "EOP+Multifeed"},
    {-60001, "EOP+Blank peper"},
    {65535, ""},
};

// Splits a combined status into its parts, the count first: QX_EOP_MULTI_FEED stands for the 2
// statuses QX_END_OF_PAGE and QX_MULTI_FEED. The row with count 0 comes last.
const MultipleErrorEntry MultipleErrorTable[] = {
    {QX_EOP_MULTI_FEED, 2, {QX_END_OF_PAGE, QX_MULTI_FEED}},
    {QX_EOP_BLANK_PAGE, 2, {QX_END_OF_PAGE, QX_BLANK_PAGE}},
    {0, 0, {}},
};

namespace {

struct SenseMapping {
    uint16_t ascq;  // ASC high byte, ASCQ low byte
    int32_t status;
};

// Searched from the top by ProcessSense. A code that is not listed becomes QX_UNKNOWN_ERROR
// whatever the sense key says, so a new device condition needs a row here.
const SenseMapping kSenseMap[] = {
    {0x1502, -3001},        {0x1504, QX_SCANNER_LOCKED}, {0x1505, QX_ULTRASONIC_SENSOR},
    {0x1A00, QX_PARAMETER_ERROR}, {0x2000, QX_PARAMETER_ERROR}, {0x2600, QX_PARAMETER_ERROR},
    {0x2601, QX_PARAMETER_ERROR}, {0x2602, QX_PARAMETER_ERROR}, {0x2C02, QX_PARAMETER_ERROR},
    {0x4401, -3003},        {0x4402, -3004},        {0x4403, QX_NVRAM_WRITE},
    {0x6001, -3005},        {0x6002, -3006},        {0x6003, -3010},
    {0x6200, QX_HOME_FAILED}, {0x8001, QX_PAPER_JAM}, {0x8009, QX_PAPER_JAM},
    {0x8002, QX_ADF_COVER_OPEN}, {0x8003, QX_NO_PAPER}, {0x8004, QX_END_OF_PAGE},
    {0x8005, QX_MULTI_FEED}, {0x8007, -3007},       {0x8015, -3208},
    {0x8016, QX_EOP_MULTI_FEED}, {0x801C, QX_SKEW}, {0x801D, -3211},
    {0x8021, QX_BLANK_PAGE}, {0x8022, QX_END_OF_FEED}, {0x8023, -2040},
    {0x8024, -2042},        {0x8025, QX_STAPLE},    {0x8026, QX_END_OF_STACK},
    {0x9000, QX_SCANNER_BUSY}, {0xA001, QX_SCANNER_BUSY},
};

// Used when the additional code gives no detail. Keys that are not listed, including 0, count as
// no condition.
int32_t StatusOfKey(uint8_t key)
{
    switch (key) {
    case 2:
        return QX_WARM_UP;
    case 3:
    case 4:
    case 6:
    case 9:
        return QX_HANDSHAKE_TIMEOUT;
    case 5:
        return QX_PARAMETER_ERROR;
    case 11:
        return QX_READ_ABORT;
    default:
        return QX_OK;
    }
}

// Accumulates up to 4 bytes, most significant first: 00 00 10 00 gives 4096.
uint32_t BE(const uint8_t* p, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

}  // namespace

// The sense data proper start at byte 4 of the buffer: response code in byte 4, key in the low
// half of byte 5, additional code and qualifier in bytes 7 and 8. For example F0 in byte 4 masks
// to 0x70, and 80 04 in bytes 7 and 8 gives 0x8004, which maps to QX_END_OF_PAGE; bytes 9 to 12
// then tell ReadImage how much data is valid.
bool IoObject::ProcessSense()
{
    DbgPrintf(3, "=>IoObject::ProcessSense() ");
    const uint8_t* s = bSenseData;
    const uint8_t response = s[4] & 0x7F;
    const uint16_t ascq = static_cast<uint16_t>(s[7] << 8 | s[8]);
    if (response == 0x70 || response == 0x7F) {
        int32_t status = StatusOfKey(s[5] & 0x0F);
        // 0x0000 and 0x0006 leave the decision to the key; any other code replaces the key's
        // status.
        if (ascq != 0x0000 && ascq != 0x0006) {
            status = QX_UNKNOWN_ERROR;
            for (const auto& m : kSenseMap) {
                if (m.ascq == ascq) {
                    status = m.status;
                    break;
                }
            }
        }
        SetStatus(status);
    } else {
        // Sense data that cannot be read after a check condition are a failure.
        SetStatus(QX_UNKNOWN_ERROR);
    }
    bool noCondition = GetStatus() == QX_OK;
    if (noCondition) {
        // Clears the values of an earlier condition, so that a later reader does not take an old
        // byte count or image size for a current one.
        dwSenseInfo = dwImageWidth = dwImageHeight = dwImageSize = dwReserved = dwImageScanMode = 0;
        wImageJPEGDRI = 0;
    } else {
        dwSenseInfo = BE(s + 9, 4);
        dwImageWidth = BE(s + 19, 4);
        dwImageHeight = BE(s + 23, 4);
        dwImageSize = BE(s + 27, 4);
        wImageJPEGDRI = static_cast<uint16_t>(BE(s + 31, 2));
        dwReserved = BE(s + 33, 4);
        dwImageScanMode = BE(s + 37, 4);
    }
    DbgPrintf(1, "FW Sense data -- ASC & ASCQ=%x sense errorcode=%d, LLD long-error=%i", ascq, s[4], GetStatus());
    int32_t status = GetStatus();
    if (status == QX_END_OF_PAGE || status == QX_END_OF_FEED || status == QX_END_OF_STACK) {
        DbgPrintf(1, "FW -- dwSenseInfo = %u", dwSenseInfo);
        DbgPrintf(1, "FW -- dwImageSize = %u", dwImageSize);
        DbgPrintf(1, "FW -- dwImageWidth = %u", dwImageWidth);
        DbgPrintf(1, "FW -- dwImageHeight = %u", dwImageHeight);
        DbgPrintf(1, "FW -- wImageJPEGDRI = %d", wImageJPEGDRI);
        DbgPrintf(1, "FW -- dwImageScanMode = 0x%04x", dwImageScanMode);
    }
    DbgPrintf(3, "<=IoObject::ProcessSense() Ret=%d", noCondition);
    return noCondition;
}
