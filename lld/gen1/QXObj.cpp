/*
 * Turns a long status code into the short code and text of the error table. Both lookups go
 * through one linear search that stops at the end row, and GetStatus and GetDescription first
 * catch the numbered jams, which have no rows. The static lookup skips that step, so 3350 gives
 * 103 through GetStatus but 123 through GetShortStatusFromLong.
 */
#include "QXObj.h"

namespace {

constexpr uint32_t kPaperJamShortStatus = 103;
constexpr uint32_t kFirstNumberedJam = 3301;
constexpr uint32_t kLastNumberedJam = 3399;

bool IsNumberedJam(uint32_t code) { return code >= kFirstNumberedJam && code <= kLastNumberedJam; }

const QXObj::ErrorEntry* FindLongStatus(uint32_t code)
{
    for (const QXObj::ErrorEntry& e : QXObj::ErrorTable) {
        // Tested before the long code, so the end row itself never matches: code 65535 is reported
        // as not found.
        if (e.dwShortStatus == QXObj::kEndOfTable)
            break;
        if (e.dwLongStatus == code)
            return &e;
    }
    return nullptr;
}

}  // namespace

// The 63 status rows and the end row fill all 64 entries, so a new row also needs a larger
// kErrorTableRows, and it must stand above the end row to be found. Order matters for a repeated
// long code: 3004 gives 5 and "RAM error", from the earlier of its two rows.
const QXObj::ErrorEntry QXObj::ErrorTable[kErrorTableRows] = {
    {0, 0, "OK"},
    {150, 2000, "Driver Busy"},
    {162, 2001, "Scanner Busy"},
    {162, 2002, "IO Port busy"},
    {131, 2003, "HandShake Time Out"},
    {155, 2004, "Scanner Connect Failed"},
    {151, 2005, "Parameter Check Error"},
    {127, 2006, "Allocate Memory Failed"},
    {178, 2007, "Lamp Error"},
    {179, 2008, "Scanner locked"},
    {164, 2009, "Scanner Warm up"},
    {159, 2010, "Read Abort"},
    {2, 2011, "Register R/W Verify Failed"},
    {2, 2012, "Memory RW Verify Failed"},
    {103, 2013, "Paper Jam"},
    {104, 2014, "ADF Cover Open"},
    {105, 2015, "No paper in ADF"},
    {107, 2016, "no Transparancy kit"},
    {108, 2017, "Transparancy Kit power off"},
    {125, 2018, "not find winaspi"},
    {129, 2019, "not find scanner"},
    {7, 2020, "calibration fail"},
    {176, 2021, "Back to Home Position Failed"},
    {184, 2022, "end of page"},
    {109, 2024, "Write NVRAM error"},
    {250, 2023, "System error"},
    {123, 2999, "unknow error"},
    {5, 3004, "RAM error"},
    {189, 2027, "EOP+Multifeed"},
    {173, 173, "Read data time out"},
    {172, 172, "Send data time out"},
    {104, 2028, "Endorser ADF Cover Open"},
    {103, 2029, "Endorser Paper Jam"},
    {253, 2033, "Occur skew"},
    {154, 2036, "Ultrasonic error"},
    {154, 2037, "AFE R/W test error"},
    {190, 3001, "Flatbed Home Sensor Error"},
    {191, 3002, "ADF Home Sensor Error"},
    {192, 3003, "Flatbed DRAM Error"},
    {193, 3004, "ADF DRAM Error"},
    {194, 3005, "Flatbed Lamp Error"},
    {195, 3006, "ADF Lamp Error"},
    {195, 3010, "ADF Rear Lamp Error"},
    {196, 196, "Flatbed cover open"},
    {187, 3101, "Multiple feed"},
    {7, 3201, "Manual Calibration Fail"},
    {7, 3202, "Manual Cali. Fail-Lead Edge"},
    {7, 3203, "Manual Cali. Fail-Side Edge"},
    {7, 3204, "Manual Cali. Fail-Shading"},
    {103, 3205, "Paper Jam 2"},
    {103, 3206, "Paper Jam 3"},
    {103, 3207, "Paper Jam 4"},
    {8, 3208, "Pick Up Roller"},
    {103, 3211, "Next page miss feed"},
    {103, 3212, "Next page too close"},
    {197, 3500, "IP format incorrect"},
    {198, 3501, "Invalid IP getway"},
    {199, 3502, "Invalid IP mask"},
    {200, 3503, "Invalid IP"},
    {201, 3504, "Discontinuous mask"},
    {153, 64001, "Start of page"},
    {153, 64002, "Multiple SOP and EOP"},
    {153, 64003, "Multiple EOP"},
    {kEndOfTable, kEndOfTable, ""},
};

uint32_t QXObj::GetStatus() const
{
    if (IsNumberedJam(dwLongStatus))
        return kPaperJamShortStatus;
    // A long status of 0 matches the first row and gives 0.
    return GetShortStatusFromLong(dwLongStatus);
}

const char* QXObj::GetDescription() const
{
    if (IsNumberedJam(dwLongStatus))
        return "Paper Jam";
    const ErrorEntry* e = FindLongStatus(dwLongStatus);
    return e ? e->szDescription : "Unknown";
}

uint32_t QXObj::GetShortStatusFromLong(uint32_t code)
{
    const ErrorEntry* e = FindLongStatus(code);
    // 123 is also the short code of the row for 2999, so it does not by itself prove that the code
    // is absent from the table.
    return e ? e->dwShortStatus : kUnknownShortStatus;
}
