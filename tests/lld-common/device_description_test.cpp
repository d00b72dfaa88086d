// Device table entries: id strings, matching and (generation 1) parsing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DeviceDescription.h"

namespace {

// Checks how device records become id strings, how table entries match records and, for generation
// 1, how names are parsed back into entries. The helpers build zero-filled records, which the
// tests hand to FillDeviceName, often through Name, or to the matching calls. The case tables of
// the id string and matching tests carry one expected result per generation, and kGen1 picks the
// column at run time. The parsing tests are compiled only when LLD_GEN is 1.
QxDrvDeviceInformation Usb(uint16_t vid, uint16_t pid, const char* serial = "", uint32_t kind = kDeviceUsb)
{
    QxDrvDeviceInformation r{};
    r.dwKind = kind;
    r.Id.usb.wVendorId = vid;
    r.Id.usb.wProductId = pid;
    std::strcpy(r.szSerialNumber, serial);
    return r;
}

// For kinds identified by two texts instead of numbers. strcpy checks no length, so the texts must
// fit their fields; the unterminated case is built with memset in its own test.
QxDrvDeviceInformation Texts(uint32_t kind, const char* t1, const char* t2, const char* serial = "")
{
    QxDrvDeviceInformation r{};
    r.dwKind = kind;
    std::strcpy(r.Id.text.szVendor, t1);
    std::strcpy(r.Id.text.szProduct, t2);
    std::strcpy(r.szSerialNumber, serial);
    return r;
}

QxDrvDeviceInformation Tcpip(const char* vendor, const char* model)
{
    QxDrvDeviceInformation r{};
    r.dwKind = kDeviceTcpip;
    const uint8_t address[4] = {192, 168, 1, 20};
    std::memcpy(r.Id.tcpip.bAddress, address, 4);
    r.Id.tcpip.wPort = 9100;
    std::strcpy(r.szVendorName, vendor);
    std::strcpy(r.szModelName, model);
    return r;
}

// Takes the record by value, so filling in the name leaves the caller's case table unchanged.
std::string Name(QxDrvDeviceInformation r)
{
    CDeviceDescription::FillDeviceName(&r);
    return r.szDeviceName;
}

// Works on a copy, so one entry without a serial can serve several rows, with a different serial
// in each.
CDeviceDescription WithSerial(CDeviceDescription d, const char* serial)
{
    std::strcpy(d.szSerial, serial);
    return d;
}

// A run-time constant rather than #if, so that both columns of expectations are compiled in either
// generation.
const bool kGen1 = LLD_GEN == 1;

}  // namespace

TEST(DeviceDescription, Constructors)
{
    // An entry made without arguments has kind kDeviceNone, the kind that also ends the device
    // table.
    CDeviceDescription end;
    EXPECT_EQ(end.dwKind, kDeviceNone);
    EXPECT_STREQ(end.szName, "?");
    EXPECT_EQ(end.pCreate, nullptr);

    // A null name becomes "?", and the serial stays empty.
    CDeviceDescription usb(kDeviceUsb, nullptr, nullptr, 0x3216, 0xD010);
    EXPECT_STREQ(usb.szName, "?");
    EXPECT_EQ(usb.Id.usb.wVendorId, 0x3216);
    EXPECT_EQ(usb.szSerial[0], '\0');

    // 100 characters go in and the first 63 come out, still terminated.
    std::string longName(100, 'N');
    // "VENDORLONG" has 10 characters and keeps 7, while "PRODUCT" has exactly 7 and must come
    // through whole.
    CDeviceDescription text(kDeviceScsi, longName.c_str(), nullptr, "VENDORLONG", "PRODUCT");
    EXPECT_EQ(std::string(text.szName), longName.substr(0, 63));
    EXPECT_STREQ(text.Id.text.szVendor, "VENDORL") << "first text cut to 7";
    EXPECT_STREQ(text.Id.text.szProduct, "PRODUCT");

    CDeviceDescription dual(kDeviceDualUsb, "D", nullptr, 1, 2, 3, 4);
    EXPECT_EQ(dual.Id.usb.wProductId2, 4);
}

TEST(DeviceDescription, IdStrings)
{
    struct Case {
        QxDrvDeviceInformation record;
        const char* gen2;
        const char* gen1;
    } cases[] = {
        {Usb(0x3216, 0xd010), "usb:0x3216:0xD010", "usb:0x3216:0xD010"},
        {Usb(0x3216, 0xd010, "SN01"), "usb:0x3216:0xD010:SN01", "usb:0x3216:0xD010:SN01"},
        {Texts(kDeviceScsi, "QUEL", "PEL"), "scsi:QUEL:PEL", "scsi:QUEL:PEL"},
        {Texts(kDeviceFirewire, "QUEL", "PEL", "S"), "scsi:QUEL:PEL:S", "scsi:QUEL:PEL:S"},
        {[] {
             // Usb sets only the first id pair, so the lambda adds the second one in place.
             auto r = Usb(1, 2, "", kDeviceDualUsb);
             r.Id.usb.wVendorId2 = 0xab;
             r.Id.usb.wProductId2 = 4;
             return r;
         }(),
         "dualusb:0x0001:0x0002:0x00AB:0x0004", "dualusb:0x0001:0x0002:0x00AB:0x0004"},
        {Tcpip("Quelmar", "S1"), "tcpip:192.168.1.20:9100:Quelmar:S1", "tcpip:20.1.168.192:9100:Quelmar:S1"},
        {kGen1 ? Texts(kDeviceVirtual, "QUEL", "PEL") : Usb(0x3216, 0xd010, "", kDeviceVirtual),
         "virtual:0x3216:0xD010", "virtual::QUEL:PEL"},
        {Usb(1, 2, "", 7), "???", "???"},
        {Usb(1, 2, "SN", 7), "???", "???:SN"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Name(c.record), kGen1 ? c.gen1 : c.gen2);
}

TEST(DeviceDescription, IdStringStaysInsideItsFieldWithUnterminatedTexts)
{
    // The TCP/IP form is used because its string takes in vendor, model and serial, so all three
    // unterminated fields feed one name.
    QxDrvDeviceInformation r = Tcpip("", "");
    std::memset(r.szVendorName, 'V', sizeof r.szVendorName);
    std::memset(r.szModelName, 'M', sizeof r.szModelName);
    std::memset(r.szSerialNumber, 'S', sizeof r.szSerialNumber);
    const uint8_t guard = r.szVendorName[0];
    CDeviceDescription::FillDeviceName(&r);
    // A length below 256 means the terminator lies within the first 256 bytes. The check after it
    // shows that the start of the vendor name was not overwritten.
    EXPECT_LT(std::strlen(r.szDeviceName), 256u);
    EXPECT_EQ(r.szVendorName[0], guard);
}

// Numeric ids must all agree, while for SCSI and FireWire one equal text, vendor or product, is
// enough, and case is ignored. A serial counts only when both sides have one. Here the generations
// part: with "XABY" on the entry and "AB" on the record, generation 1 accepts the part and
// generation 2 wants them equal.
TEST(DeviceDescription, Matching)
{
    const CDeviceDescription usb(kDeviceUsb, "CModel", nullptr, 0x3216, 0xD010);
    const CDeviceDescription scsi(kDeviceScsi, "CModel", nullptr, "QUEL", "PEL");
    const CDeviceDescription dual(kDeviceDualUsb, "CModel", nullptr, 1, 2, 3, 4);
    // An empty vendor text in a TCP/IP entry accepts a record of any vendor.
    const CDeviceDescription tcpAny(kDeviceTcpip, "CModel", nullptr, "", "");
    const CDeviceDescription tcpQuel(kDeviceTcpip, "CModel", nullptr, "Quelmar", "");
    const CDeviceDescription virtualQuel(kDeviceVirtual, "CModel", nullptr, "Quelmar", "");
    // Varies only the last of the four ids: 4 equals the entry's, 5 differs, so a match on the
    // first three is not enough.
    auto dualRecord = [](uint16_t last) {
        auto r = Usb(1, 2, "", kDeviceDualUsb);
        r.Id.usb.wVendorId2 = 3;
        r.Id.usb.wProductId2 = last;
        return r;
    };
    struct Case {
        const char* what;
        CDeviceDescription entry;
        QxDrvDeviceInformation record;
        // Expected results, generation 2 first; the loop below picks one.
        bool gen2, gen1;
    } cases[] = {
        {"usb, any serial", usb, Usb(0x3216, 0xD010, "ANY"), true, true},
        {"usb, other product", usb, Usb(0x3216, 0xD011), false, false},
        {"usb, other vendor", usb, Usb(0x3217, 0xD010), false, false},
        {"serial equal", WithSerial(usb, "AB"), Usb(0x3216, 0xD010, "AB"), true, true},
        {"serial inside entry serial", WithSerial(usb, "XABY"), Usb(0x3216, 0xD010, "AB"), false, true},
        {"serial differs", WithSerial(usb, "AB"), Usb(0x3216, 0xD010, "CD"), false, false},
        {"serial only on entry", WithSerial(usb, "AB"), Usb(0x3216, 0xD010), true, true},
        {"virtual record, usb entry", usb, Usb(0x3216, 0xD010, "", kDeviceVirtual), true, false},
        {"scsi vendor equal", scsi, Texts(kDeviceScsi, "quel", "X"), true, true},
        {"firewire product equal", scsi, Texts(kDeviceFirewire, "X", "pel"), true, true},
        {"scsi both differ", scsi, Texts(kDeviceScsi, "X", "Y"), false, false},
        {"scsi record, usb entry", usb, Texts(kDeviceScsi, "QUEL", "PEL"), false, false},
        {"dual all equal", dual, dualRecord(4), true, true},
        {"dual one differs", dual, dualRecord(5), false, false},
        {"tcpip any vendor", tcpAny, Tcpip("Other", "M"), true, true},
        {"tcpip vendor equal", tcpQuel, Tcpip("QUELMAR", "M"), true, true},
        {"tcpip vendor differs", tcpQuel, Tcpip("Other", "M"), false, false},
        {"tcpip record, virtual entry", virtualQuel, Tcpip("quelmar", "M"), true, true},
        {"unknown kind", usb, Usb(0x3216, 0xD010, "", 9), false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.entry.CheckMatch(&c.record), kGen1 ? c.gen1 : c.gen2) << c.what;

    // Generation 1 compares virtual records by vendor text alone. Unlike SCSI, an equal product
    // does not make up for a different vendor, as the second record shows.
    if (kGen1) {
        const CDeviceDescription virtualUsb(kDeviceVirtual, "CModel", nullptr, "QUEL", "PEL");
        auto record = Texts(kDeviceVirtual, "quel", "other");
        EXPECT_TRUE(virtualUsb.CheckMatch(&record)) << "virtual records match by vendor text";
        record = Texts(kDeviceVirtual, "other", "PEL");
        EXPECT_FALSE(virtualUsb.CheckMatch(&record));
    }
}

// Covers the search through a table up to its end entry, and the built-in table, which must hold
// the registered USB device first and the end entry right after it.
TEST(DeviceDescription, DeviceTable)
{
    // A table with nothing but the end entry must match no record, not even the registered device.
    const CDeviceDescription endOnly[] = {CDeviceDescription()};
    auto registered = Usb(LLD_TEST_VENDOR_ID, LLD_TEST_PRODUCT_ID, "ANY");
    EXPECT_FALSE(MatchDeviceArray(endOnly, &registered));
    EXPECT_TRUE(MatchDefaultDeviceArray(&registered));
    // Same vendor with the next product id, so only the product can cause the refusal.
    auto other = Usb(LLD_TEST_VENDOR_ID, LLD_TEST_PRODUCT_ID + 1);
    EXPECT_FALSE(MatchDefaultDeviceArray(&other));
    EXPECT_EQ(DeviceConfigurationArray[0].dwKind, kDeviceUsb);
    EXPECT_STREQ(DeviceConfigurationArray[0].szName, LLD_TEST_MODEL_CLASS);
    EXPECT_EQ(DeviceConfigurationArray[1].dwKind, kDeviceNone);
}

#if LLD_GEN == 1
// The prefix is read without regard to case, and ids may be hex or decimal: 12822 is 0x3216 and
// 53264 is 0xD010. A name with too few parts, such as "dualusb:1:2:3", or with an unknown prefix
// gives kDeviceNone and empty texts.
TEST(DeviceDescription, ParsesDeviceNames)
{
    struct Case {
        const char* name;
        uint32_t kind;
        // Ids a row leaves out are zero, so the plain USB rows also check that the second pair
        // stays zero.
        uint16_t ids[4];
        const char* text1;
        const char* text2;
        const char* serial;
    } cases[] = {
        {"usb:0x3216:0xD010", kDeviceUsb, {0x3216, 0xD010}, "", "", ""},
        {"USB:0x3216:0xd010:SER-1", kDeviceUsb, {0x3216, 0xD010}, "", "", "SER-1"},
        {"usb:12822:53264", kDeviceUsb, {0x3216, 0xD010}, "", "", ""},
        {"scsi:QUEL:PEL:S9", kDeviceScsi, {}, "QUEL", "PEL", "S9"},
        {"dualusb:1:2:0x3:4", kDeviceDualUsb, {1, 2, 3, 4}, "", "", ""},
        {"tcpip:10.0.0.1:9100:Quel:Pel:S", kDeviceTcpip, {}, "Quel", "Pel", "S"},
        {"virtual::Quel:Pel", kDeviceVirtual, {}, "Quel", "Pel", ""},
        // A serial is the whole rest of the name, ':' and all.
        {"usb:0x3216:0xD010:AB:CD", kDeviceUsb, {0x3216, 0xD010}, "", "", "AB:CD"},
        {"usb:0x3216:0xD010::", kDeviceUsb, {0x3216, 0xD010}, "", "", ":"},
        {"scsi:QUEL:PEL:S:9", kDeviceScsi, {}, "QUEL", "PEL", "S:9"},
        {"dualusb:1:2:3:4:A:B", kDeviceDualUsb, {1, 2, 3, 4}, "", "", "A:B"},
        {"tcpip:10.0.0.1:9100:Quel:Pel:S:T", kDeviceTcpip, {}, "Quel", "Pel", "S:T"},
        {"virtual::Quel:Pel:V:W", kDeviceVirtual, {}, "Quel", "Pel", "V:W"},
        {"dualusb:1:2:3", kDeviceNone, {}, "", "", ""},
        {"firewire:A:B", kDeviceNone, {}, "", "", ""},
        {"usb", kDeviceNone, {}, "", "", ""},
        {"", kDeviceNone, {}, "", "", ""},
    };
    for (const auto& c : cases) {
        CDeviceDescription d(c.name);
        EXPECT_EQ(d.dwKind, c.kind) << c.name;
        // USB kinds are checked by their numbers, the others by their texts; the kDeviceNone rows
        // take the second branch and expect empty texts.
        if (c.kind == kDeviceUsb || c.kind == kDeviceDualUsb) {
            EXPECT_EQ(d.Id.usb.wVendorId, c.ids[0]) << c.name;
            EXPECT_EQ(d.Id.usb.wProductId, c.ids[1]) << c.name;
            EXPECT_EQ(d.Id.usb.wVendorId2, c.ids[2]) << c.name;
            EXPECT_EQ(d.Id.usb.wProductId2, c.ids[3]) << c.name;
        } else {
            EXPECT_STREQ(d.Id.text.szVendor, c.text1) << c.name;
            EXPECT_STREQ(d.Id.text.szProduct, c.text2) << c.name;
        }
        EXPECT_STREQ(d.szSerial, c.serial) << c.name;
    }

    // A serial of 400 characters is cut to 127 plus the terminator.
    std::string longName = "usb:0x3216:0xD010:" + std::string(400, 'S');
    CDeviceDescription d(longName.c_str());
    EXPECT_EQ(std::strlen(d.szSerial), 127u);
}

// Round trip: the name made from a record, here "usb:0x3216:0xD010:SER1", is parsed into an entry
// that must find that record again.
TEST(DeviceDescription, NameFromRecordFindsThatRecord)
{
    auto mine = Usb(0x3216, 0xD010, "SER1");
    // Has the same ids as `mine`, so only the serial can tell the two apart.
    auto twin = Usb(0x3216, 0xD010, "SER2");
    CDeviceDescription::FillDeviceName(&mine);
    CDeviceDescription byName(mine.szDeviceName);
    EXPECT_TRUE(byName.CheckMatch(&mine));
    EXPECT_FALSE(byName.CheckMatch(&twin));
    // Without a serial in the name, the entry accepts a device with these ids whatever its serial.
    CDeviceDescription anySerial("usb:0x3216:0xD010");
    EXPECT_TRUE(anySerial.CheckMatch(&twin));
}
#endif
