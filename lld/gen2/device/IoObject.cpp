/*
 * Turns each device operation into a 12-byte command block plus at most one data phase and hands
 * both to the virtual DoIo, which a transport implements. The blocks are built once in the
 * constructor and reused, so a method writes its parameter bytes and issues the block while
 * holding ioLock. Failures are reported through Status, and ReadImage depends on that to tell page
 * ends from real errors. A multi-feed seen before the first image read is parked in
 * bStoredMultiFeed and delivered by ReadBlock with the first successful image data read.
 */
#include "IoObject.h"

#include <algorithm>
#include <cstring>

#include "DbgPrint.h"
#include "DriverStatus.h"

namespace {

uint16_t gCtrlID = 0;

// Fills from the last byte backwards, so the result is big-endian and value bits beyond the given
// width are dropped: 0x012345 in 3 bytes becomes 01 23 45.
void PutBE(uint8_t* p, uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        p[i] = static_cast<uint8_t>(value);
}

// Opcode of each prebuilt block, in Block order.
const uint8_t kBlockOpcodes[] = {IoObject::kRequestSense, IoObject::kMediaCheck, IoObject::kInquiry,
                                 IoObject::kReserveUnit,  IoObject::kReleaseUnit, IoObject::kSetWindow,
                                 IoObject::kRead,         IoObject::kSend};

}  // namespace

uint16_t GetCurrentCtrlID() { return gCtrlID; }
// Affects the shared INQUIRY template and objects built afterwards. An object that already exists
// keeps the id copied into its blocks by the constructor. For id 0x1234 the template gets 0x12 in
// byte 1 and 0x34 in byte 2.
void SetCurrentCtrlID(uint16_t ctrlId)
{
    gCtrlID = ctrlId;
    IoObject::bInquiryCommand[1] = static_cast<uint8_t>(ctrlId >> 8);
    IoObject::bInquiryCommand[2] = static_cast<uint8_t>(ctrlId);
}

uint8_t IoObject::bInquiryCommand[kBlockSize] = {IoObject::kInquiry};

IoObject::IoObject() : DeviceInformation{}, szInterface{}, szInterface2{}, wCtrlID(gCtrlID)
{
    // Bytes that a command method does not write keep the zero set here for the object's whole
    // life, so a method that sets an optional byte must rewrite or clear it on each use.
    for (int i = 0; i < kBlockCount; ++i) {
        std::memset(bCommand[i], 0, kBlockSize);
        bCommand[i][0] = kBlockOpcodes[i];
        PutBE(&bCommand[i][1], wCtrlID, 2);
    }
    SetIOTimeout(0);
}

// A derived transport is already destroyed when this runs, so its overrides of IoLockEnd and
// TerminateDevice cannot be reached from here. It has to release its own resources in its own
// destructor.
IoObject::~IoObject()
{
    IoObject::IoLockEnd();
    IoObject::TerminateDevice();
}

bool IoObject::InitializeDevice(QxDrvDeviceInformation* record)
{
    DbgPrintf(3, "=>IoObject::InitializeDevice()");
    // IoLockStart passes the object's own record to reopen the device, so that case needs no copy.
    // A null record leaves the stored one unchanged.
    if (record && record != &DeviceInformation)
        DeviceInformation = *record;
    DbgPrintf(3, "<=IoObject::InitializeDevice() ret=%d", 1);
    return true;
}

bool IoObject::TerminateDevice()
{
    DbgPrintf(3, "=>IoObject::TerminateDevice()");
    IoObject::IoLockEnd();
    DbgPrintf(3, "<=IoObject::TerminateDevice() ret=%d", 1);
    return true;
}

bool IoObject::CheckDevice()
{
    DbgPrintf(3, "=>IoObject::CheckDevice()");
    DbgPrintf(3, "<=IoObject::CheckDevice() ret=%d", 1);
    return true;
}

// True means that the transfer worked and the sense data hold no condition. False therefore also
// covers sense data that were read correctly and report something, with the decoded status in
// Status.
bool IoObject::RequestSense(uint8_t argument)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::RequestSense()");
    uint8_t* block = bCommand[kBlockSense];
    block[10] = kSenseSize;
    block[11] = argument;
    bool ok = DoIo(block, bSenseData, kSenseSize, 0) && ProcessSense();
    DbgPrintf(3, "<=IoObject::RequestSense() ret=%d", ok);
    return ok;
}

// Direction 2 sends the buffer to the device, while any other value receives into it. The length
// has a single byte in the block, so it must not exceed 255.
bool IoObject::MediaCheck(uint8_t* buffer, unsigned length, uint8_t direction)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::MediaCheck()");
    uint8_t* block = bCommand[kBlockMedia];
    block[9] = direction;
    block[10] = static_cast<uint8_t>(length);
    bool ok = direction == 2 ? DoIo(block, buffer, 0, length) : DoIo(block, buffer, length, 0);
    DbgPrintf(3, "<=IoObject::MediaCheck() ret=%d", ok);
    return ok;
}

bool IoObject::Inquiry(uint8_t* buffer, unsigned length) { return Inquiry(buffer, length, 0); }

// Reads in two steps: the first 5 bytes give the size in bytes 3 and 4, then the whole answer is
// read again from the start of the buffer. With a 200-byte buffer and 00 60 in those bytes the
// second read takes 96 bytes; a 64-byte buffer would limit it to 64.
bool IoObject::Inquiry(uint8_t* buffer, unsigned length, uint8_t page)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::Inquiry()");
    // The first step stores 5 bytes, so a smaller buffer is refused before any transfer.
    if (length <= 4) {
        SetStatus(QX_PARAMETER_ERROR);
        DbgPrintf(3, "<=IoObject::Inquiry() ret=%d", 0);
        return false;
    }
    uint8_t* block = bCommand[kBlockInquiry];
    block[4] = page;
    block[10] = 5;
    bool ok = DoIo(block, buffer, 5, 0);
    if (ok) {
        unsigned full = std::min<unsigned>(length, static_cast<unsigned>(buffer[3]) << 8 | buffer[4]);
        block[10] = static_cast<uint8_t>(full);
        ok = DoIo(block, buffer, full, 0);
        if (ok) {
            DbgPrintf(1, "Dump Inquiry  --  Version = %d", buffer[2]);
            DbgDump(1, buffer, full);
        }
    }
    DbgPrintf(3, "<=IoObject::Inquiry() ret=%d", ok);
    return ok;
}

bool IoObject::ReserveUnit(uint8_t unit)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::ReserveUnit()");
    uint8_t* block = bCommand[kBlockReserve];
    block[11] = unit;
    bool ok = DoIo(block, nullptr, 0, 0);
    DbgPrintf(3, "<=IoObject::ReserveUnit() ret=%d", ok);
    return ok;
}

bool IoObject::ReleaseUnit(uint8_t unit)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::ReleaseUnit()");
    uint8_t* block = bCommand[kBlockRelease];
    block[11] = unit;
    bool ok = DoIo(block, nullptr, 0, 0);
    // Set whether or not the release worked, so that a multi-feed reported from here on counts as
    // early until the next image data read.
    bFirstReadPending = 1;
    DbgPrintf(3, "<=IoObject::ReleaseUnit() ret=%d", ok);
    return ok;
}

bool IoObject::SetWindow(uint8_t* window, unsigned length)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::SetWindow()");
    uint8_t* block = bCommand[kBlockWindow];
    PutBE(&block[8], length, 3);
    // Bit 3 of window byte 62 is inverted: a clear bit turns multi-feed reporting on. A window of
    // 62 bytes or fewer has no such byte and turns it off.
    bReportMultiFeed = (length > 62 && (window[62] & 0x08) == 0) ? 1 : 0;
    bool ok = DoIo(block, window, 0, length);
    bFirstReadPending = 1;
    DbgPrintf(3, "<=IoObject::SetWindow() ret=%d", ok);
    return ok;
}

// Common part of Read and ReadWithControlLink. The data type goes to bytes 3 and 4 and the length
// to bytes 7 to 10, so 65536 is written as 00 01 00 00. Data type 0 also drives the multi-feed
// bookkeeping.
bool IoObject::ReadBlock(uint8_t* block, uint8_t* buffer, unsigned length, uint16_t dataType)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    PutBE(&block[3], dataType, 2);
    PutBE(&block[7], length, 4);
    bool ok = DoIo(block, buffer, length, 0);
    if (dataType == 0) {
        // Cleared only after DoIo has returned, so during the first image read FilterAfterIo still
        // sees the flag set.
        bFirstReadPending = 0;
        // The buffer has been filled completely at this point although the call returns false,
        // which is why ReadImage counts the full length for QX_MULTI_FEED.
        if (ok && bReportMultiFeed && bStoredMultiFeed) {
            bStoredMultiFeed = 0;
            SetStatus(QX_MULTI_FEED);
            ok = false;
        }
    }
    return ok;
}

bool IoObject::Read(uint8_t* buffer, unsigned length, uint16_t dataType)
{
    DbgPrintf(3, "=>IoObject::Read()");
    bool ok = ReadBlock(bCommand[kBlockRead], buffer, length, dataType);
    DbgPrintf(3, "<=IoObject::Read() ret=%d", ok);
    return ok;
}

// Borrows the block that plain Read uses. The lock is held from setting byte 11 until it is
// cleared, otherwise another thread's Read could carry this link value.
bool IoObject::ReadWithControlLink(uint8_t* buffer, unsigned length, uint16_t dataType, uint8_t link)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::ReadWithControlLink()");
    uint8_t* block = bCommand[kBlockRead];
    block[11] = link;
    bool ok = ReadBlock(block, buffer, length, dataType);
    block[11] = 0;
    DbgPrintf(3, "<=IoObject::ReadWithControlLink() ret=%d", ok);
    return ok;
}

bool IoObject::Send(uint8_t* buffer, unsigned length, uint16_t dataType)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::Send()");
    uint8_t* block = bCommand[kBlockSend];
    PutBE(&block[3], dataType, 2);
    PutBE(&block[7], length, 4);
    bool ok = DoIo(block, buffer, 0, length);
    DbgPrintf(3, "<=IoObject::Send() ret=%d", ok);
    return ok;
}

namespace {

// How one side's read ended.
struct SideResult {
    // Tells a side that was attempted from one that was not requested or was skipped after a front
    // error; the page-end comparison needs both sides.
    bool read = false;
    bool error = false;
    bool eop = false, eof = false, eos = false, multiFeed = false;
    bool blank = false, skew = false;
    unsigned size = 0;
    int32_t status = 0;
};

}  // namespace

// Reads the front, then the rear, and merges both outcomes into one status. It returns true only
// if each requested side filled its buffer; a page or feed end returns false with valid data, so
// callers must look at Status and readLength. The length reported is the front's when a front
// buffer is given, otherwise the rear's.
bool IoObject::ReadImage(void*, uint8_t* front, uint8_t* rear, unsigned length, uint16_t dataType,
                         unsigned* readLength)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::ReadImage()");
    DbgPrintf(3, "Front=%lx Rear=%lx type=%d Read size=%u", reinterpret_cast<unsigned long>(front),
              reinterpret_cast<unsigned long>(rear), dataType, length);
    *readLength = length;

    // A size from the sense data never exceeds the transfer.
    auto senseSize = [&](const char* side, const char* what) {
        // For a transfer of 65536 bytes, a sense value of 70000 is cut to 65536 and 4096 is kept
        // as it is.
        unsigned size = dwSenseInfo;
        if (size > length) {
            DbgPrintf(1, "IoObject::ReadImage() detect error : %s %s size=%u exceed transfer size, change to %u",
                      side, what, size, length);
            size = length;
        }
        return size;
    };
    auto readSide = [&](uint8_t* buffer, bool isFront) {
        SideResult s;
        s.read = true;
        const char* name = isFront ? "Front" : "Rear";
        if (Read(buffer, length, dataType)) {
            s.size = length;
            return s;
        }
        s.status = GetStatus();
        switch (s.status) {
        case QX_END_OF_PAGE:
            s.eop = true;
            s.size = senseSize(name, "EOP");
            break;
        case QX_END_OF_FEED:
            s.eof = true;
            s.size = senseSize(name, "EOF");
            break;
        // End of stack on either side ends that side with its valid bytes.
        case QX_END_OF_STACK:
            s.eos = true;
            s.size = senseSize(name, "S_EOS");
            break;
        case QX_EOP_MULTI_FEED:
            s.eop = s.multiFeed = true;
            // With reporting on, the page's bytes are kept and the event is passed up. With it
            // off, the side counts as failed and the length becomes 0.
            s.error = !bReportMultiFeed;
            s.size = senseSize(name, "EOP");
            break;
        case QX_MULTI_FEED:
            s.multiFeed = true;
            s.error = !bReportMultiFeed;
            s.size = length;
            break;
        // A blank page ends the page with its bytes; a skew may be only a
        // message. Either way the sheet's other side is still read.
        case QX_BLANK_PAGE:
            s.eop = s.blank = true;
            s.size = senseSize(name, "EOP");
            break;
        case QX_SKEW:
            s.skew = true;
            s.size = senseSize(name, "skew");
            break;
        default:
            s.error = true;
            break;
        }
        return s;
    };

    SideResult f, r;
    if (front)
        f = readSide(front, true);
    // Page ends, skew and reported multi-feeds on the front do not set error, so the rear is still
    // fetched. Only a front error skips it.
    if (rear && !f.error)
        r = readSide(rear, false);
    *readLength = front ? f.size : r.size;

    bool ok = false;
    // The order of these branches is the priority of the outcomes: error, skew, end of feed, end
    // of stack, end of page, multi-feed. Status must be set again in each of them because it
    // reflects the last Read, which may have been the rear's.
    if (f.error || r.error) {
        DbgPrintf(1, "IoObject::ReadImage() Error Code Front=%d, Rear=%d", f.status, r.status);
        *readLength = 0;
        SetStatus(f.error ? f.status : r.status);
    } else if (f.skew || r.skew) {
        SetStatus(QX_SKEW);
    } else if (f.eof || r.eof) {
        SetStatus(QX_END_OF_FEED);
    } else if (f.eos || r.eos) {
        SetStatus(QX_END_OF_STACK);
    } else if (f.eop || r.eop) {
        if (f.read && r.read)
            DbgEopMismatch(f.eop, r.eop, f.size, r.size);
        // If the front ends with QX_END_OF_PAGE and the rear with QX_BLANK_PAGE, the result is
        // QX_BLANK_PAGE. A multi-feed on either side outranks the blank page.
        SetStatus(f.multiFeed || r.multiFeed ? QX_EOP_MULTI_FEED
                  : f.blank || r.blank         ? QX_BLANK_PAGE
                                               : QX_END_OF_PAGE);
    } else if (f.multiFeed || r.multiFeed) {
        SetStatus(QX_MULTI_FEED);
    } else {
        ok = true;
    }
    DbgPrintf(3, "<=IoObject::ReadImage() ret=%d", ok);
    return ok;
}

bool IoObject::DoIoPass(unsigned, uint8_t*, unsigned, unsigned*, unsigned) { return true; }

void IoObject::FilterBeforeIo(uint8_t*, uint8_t*, unsigned, unsigned) {}

// Postpones a multi-feed that arrives after SetWindow or ReleaseUnit but before an image data read
// has finished. The status is cleared and the command marked as handled, and ReadBlock raises
// QX_MULTI_FEED later, together with image data. An event already marked as handled is left alone.
void IoObject::FilterAfterIo(uint8_t*, uint8_t*, unsigned, unsigned, bool* handled)
{
    if (bFirstReadPending && bReportMultiFeed && !*handled && GetStatus() == QX_MULTI_FEED) {
        ClearStatus();
        bStoredMultiFeed = 1;
        *handled = true;
        DbgPrintf(1, " IoObject::FilterAfterIo() ==> Multifeed before 1st read image, store multifeed event and "
                     "reset error");
    }
}

bool IoObject::PrepareReadImage() { return true; }
bool IoObject::FinishReadImage() { return true; }

// If the device does not answer, the connection is closed, reopened from the stored record and
// tried again by recursion. The recursion ends when CheckDevice succeeds or InitializeDevice
// fails, so a transport's InitializeDevice has to return false while the device is absent.
bool IoObject::IoLockStart()
{
    DbgPrintf(3, "=>IoObject::IoLockStart()");
    ClearStatus();
    bool ok = true;
    if (!CheckDevice()) {
        IoLockEnd();
        TerminateDevice();
        ok = InitializeDevice(&DeviceInformation) && IoLockStart();
        if (!ok)
            IoLockEnd();
    }
    DbgPrintf(3, "<=IoObject::IoLockStart() ret=%d", ok);
    return ok;
}

bool IoObject::IoLockEnd()
{
    DbgPrintf(3, "=>IoObject::IoLockEnd()");
    DbgPrintf(3, "<=IoObject::IoLockEnd() ret=%d", 1);
    return true;
}

bool IoObject::GetCtrlID(uint16_t* ctrlId) const
{
    *ctrlId = wCtrlID;
    return true;
}

void IoObject::SetIOTimeout(unsigned timeout)
{
    dwIOTimeout = timeout;
    DbgPrintf(3, "  IO Timeout--> %d", timeout);
}
