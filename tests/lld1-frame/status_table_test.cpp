// The status table through its three lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QXObj.h"

namespace {

// Compares the driver's status table with a hand-written copy and then checks how long codes are
// looked up in it. FirstWith searches the copy from the top to supply the expected row, and
// WithLong makes an object that carries a long code. The results of the static lookup and of the
// object's two getters are compared with that row. Row order matters, because a long code may
// occur twice. A separate set of cases covers codes that the table does not list.
struct Row {
    uint32_t shortCode, longCode;
    const char* text;
};

// The table as the interface documents it, in order.
const Row kRows[] = {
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
    {65535, 65535, ""},
};
// The row test indexes kRows up to the driver's row count, so a row added on one side alone has to
// stop the build.
static_assert(sizeof kRows / sizeof kRows[0] == QXObj::kErrorTableRows, "64 rows");

// Scans from the top and returns a pointer into kRows, or null when no row has the code. For 3004
// it returns the row with short code 5, "RAM error", and not the later one with 193, "ADF DRAM
// Error".
const Row* FirstWith(uint32_t longCode)
{
    for (const Row& r : kRows) {
        // The closing row carries 65535 in both columns and marks the end. Without this condition
        // a search for 65535 would find it and expect an empty text, while the driver answers 123
        // and "Unknown".
        if (r.shortCode != 65535 && r.longCode == longCode)
            return &r;
    }
    return nullptr;
}

// Sets the code through SetLongStatus, so the getters are tested on an object filled the way a
// caller fills it.
QXObj WithLong(uint32_t code)
{
    QXObj o;
    o.SetLongStatus(code);
    return o;
}

TEST(ErrorTable, RowsAreStoredAsDocumented)
{
    for (unsigned i = 0; i < QXObj::kErrorTableRows; ++i) {
        const QXObj::ErrorEntry& e = QXObj::ErrorTable[i];
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(e.dwShortStatus, kRows[i].shortCode);
        EXPECT_EQ(e.dwLongStatus, kRows[i].longCode);
        EXPECT_STREQ(e.szDescription, kRows[i].text);
        const size_t used = std::strlen(e.szDescription);
        // The text must leave at least one byte for its terminator. The loop below starts at that
        // byte: for "OK" it checks from index 2 to the end of the array.
        ASSERT_LT(used, sizeof e.szDescription);
        for (size_t b = used; b < sizeof e.szDescription; ++b)
            EXPECT_EQ(e.szDescription[b], '\0') << "padding byte " << b;
    }
    // Fixes the row size as well as the row count: 64 rows of 40 bytes make 2560.
    EXPECT_EQ(sizeof QXObj::ErrorTable, 64u * 40u);
}

// Every row's long code through all three lookups; the first row with a
// long code wins (3004 twice).
TEST(ErrorTable, EveryLongCodeResolvesToItsFirstRow)
{
    for (const Row& r : kRows) {
        if (r.shortCode == 65535)
            continue;
        // The expectation comes from the first match and not from the row in hand. When the loop
        // reaches {193, 3004} it still expects 5 and "RAM error".
        const Row* first = FirstWith(r.longCode);
        // The checks below dereference this pointer, so a null must end the test here.
        ASSERT_NE(first, nullptr);
        SCOPED_TRACE("long " + std::to_string(r.longCode));
        EXPECT_EQ(QXObj::GetShortStatusFromLong(r.longCode), first->shortCode);
        EXPECT_EQ(WithLong(r.longCode).GetStatus(), first->shortCode);
        // The temporary object lives until the end of the statement, so the description is
        // compared while the object still exists.
        EXPECT_STREQ(WithLong(r.longCode).GetDescription(), first->text);
    }
}

// Gives the status from the object and the status from the static lookup their own columns,
// because the two differ for some codes.
TEST(ErrorTable, EdgeCases)
{
    struct Case {
        uint32_t longCode;
        uint32_t status, fromLong;
        const char* text;
    };
    // From 3301 to 3399 the object reports 103 and "Paper Jam", though the table has no such rows
    // and the static lookup gives 123. The neighbours 3300 and 3400 fix both ends of that range.
    // Codes that are not found give 123 with the text "Unknown", which is not the text of the
    // table's own 123 row, "unknow error". 65535 shows that the closing row is not taken as a
    // match.
    const Case cases[] = {
        {0, 0, 0, "OK"},
        {3301, 103, 123, "Paper Jam"},
        {3350, 103, 123, "Paper Jam"},
        {3399, 103, 123, "Paper Jam"},
        {3300, 123, 123, "Unknown"},
        {3400, 123, 123, "Unknown"},
        {3004, 5, 5, "RAM error"},
        {172, 172, 172, "Send data time out"},
        {173, 173, 173, "Read data time out"},
        {3011, 123, 123, "Unknown"},
        {2040, 123, 123, "Unknown"},
        {65535, 123, 123, "Unknown"},
        {0xFFFFFFFFu, 123, 123, "Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("long " + std::to_string(c.longCode));
        const QXObj o = WithLong(c.longCode);
        EXPECT_EQ(o.GetStatus(), c.status);
        EXPECT_EQ(QXObj::GetShortStatusFromLong(c.longCode), c.fromLong);
        EXPECT_STREQ(o.GetDescription(), c.text);
    }
}

// A new object must read as long code 0, which the table resolves to short code 0.
TEST(QXObj, StartsWithoutStatus)
{
    QXObj o;
    EXPECT_EQ(o.dwLongStatus, 0u);
    EXPECT_EQ(o.dwMessage, 0u);
    EXPECT_EQ(o.GetStatus(), 0u);
}

}  // namespace
