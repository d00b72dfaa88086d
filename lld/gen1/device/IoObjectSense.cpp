// Sense decoding: the sense data of the last REQUEST SENSE become the long
// status and the end-of-page and JPEG values.
#include "ByteOrder.h"
#include "DbgPrint.h"
#include "IoObject.h"

namespace {

// Long status of each sense key (bits 0 to 3 of byte 2).
const uint32_t kSenseKeyStatus[16] = {
    2999, 0, 2009, 2004, 2004, 2005, 2004, 0, 0, 2004, 0, 2010, 0, 0, 0, 0,
};

struct SenseCode {
    uint16_t ascq;  // ASC in the high byte, ASCQ in the low byte
    uint32_t status;
};

constexpr uint16_t kNoAdditionalCode = 0x0000;
constexpr uint16_t kPaperJam = 0x8001;
constexpr uint32_t kNumberedJamBase = 3300;

const SenseCode kSenseCodes[] = {
    {0x1502, 3001},  {0x1503, 3002},  {0x1504, 2008},  {0x1505, 2036},  {0x1A00, 2005},  {0x2000, 2005},
    {0x2600, 2005},  {0x2601, 2005},  {0x2602, 2005},  {0x2C02, 2005},  {0x4401, 3003},  {0x4402, 3004},
    {0x4403, 2024},  {0x6000, 2007},  {0x6001, 3005},  {0x6002, 3006},  {0x6003, 3010},  {0x6200, 2021},
    {0x8001, 2013},  {0x8002, 2014},  {0x8003, 2015},  {0x8004, 2022},  {0x8005, 3101},  {0x8007, 196},
    {0x8009, 2013},  {0x800A, 64001}, {0x800B, 64002}, {0x800C, 64003}, {0x800D, 3201},  {0x800E, 3202},
    {0x800F, 3203},  {0x8010, 3204},  {0x8011, 3205},  {0x8012, 3206},  {0x8013, 3207},  {0x8015, 2027},
    {0x8016, 3500},  {0x8017, 3501},  {0x8018, 3502},  {0x8019, 3503},  {0x801A, 3504},  {0x801C, 2033},
    {0x801D, 3211},  {0x801F, 3212},  {0x8023, 2040},  {0x9000, 2001},  {0xA001, 2001},  {0x9001, 3012},
};

// Looks at the additional code first and falls back to the sense key's status only when that code
// is 0. A paper jam with a number becomes 3300 plus that number, so jam 4 gives 3304; without a
// number the table gives 2013. A code missing from the table gives 2999.
uint32_t StatusOfCode(uint16_t ascq, uint32_t keyStatus, uint8_t jamNumber)
{
    if (ascq == kNoAdditionalCode)
        return keyStatus;
    if (ascq == kPaperJam && jamNumber)
        return kNumberedJamBase + jamNumber;
    for (const SenseCode& c : kSenseCodes) {
        if (c.ascq == ascq)
            return c.status;
    }
    return kLongUnknownError;
}

}  // namespace

// Returns true only if the decoded status is 0. A zero additional code is not enough for that,
// because key 0 maps to 2999 while key 1, for example, maps to 0.
bool IoObject::ProcessSense()
{
    DbgPrintf(3, "=>IoObject::ProcessSense() ");
    const uint8_t* s = bSenseData;
    // The top bit is masked off because it is not part of the response code: 0xF0 counts as 0x70.
    const uint8_t response = s[0] & 0x7F;
    uint16_t ascq = 0;
    if (response == 0x70 || response == 0x7F) {
        ascq = static_cast<uint16_t>(s[12] << 8 | s[13]);
        SetLongStatus(StatusOfCode(ascq, kSenseKeyStatus[s[2] & 0x0F], s[3]));
    } else {
        // In any other format the response code itself becomes the long status, so an answer of
        // zeros means no error.
        SetLongStatus(response);
    }
    const bool ok = GetLongStatus() == 0;
    if (ok) {
        dwEndOfPageSize = dwJpegWidth = dwJpegHeight = dwJpegSize = 0;
    } else {
        // Bytes 3 to 6 hold the size, so 00 00 4E 20 gives 20000. Byte 3 also serves as the jam
        // number above, so the size has a meaning only with an end-of-page status.
        dwEndOfPageSize = Be(s + 3, 4);
        // Bytes 22 to 31 are filled only by the long answer; after a short one they are 0, since
        // RequestSense clears the buffer first.
        dwJpegWidth = Be(s + 22, 3);
        dwJpegHeight = Be(s + 25, 3);
        dwJpegSize = Be(s + 28, 4);
    }
    DbgPrintf(1, "Sense data -- ASC & ASCQ=%x sense errorcode=%d long-error=%i", ascq, s[0], GetLongStatus());
    DbgPrintf(3, "<=IoObject::ProcessSense() Ret=%d", ok);
    return ok;
}
