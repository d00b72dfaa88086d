/*
 * Turns each device request into a few byte changes in a block that already holds its operation
 * code, then hands it to the virtual DoIo, which a derived transport supplies. The command methods
 * hold the recursive ioLock because blocks, long status and sense bytes are shared between calls,
 * and ReadImage locks again through Read. SetWindow and ReleaseUnit arm the first-read state; a
 * multi-feed that FilterAfterIo stores in that phase is raised by the next successful image Read.
 * ReadImage reads the sides in turn and lets FoldReadImage merge both results. The endorser, MICR
 * and imprinter methods are defaults to override.
 */
#include "IoObject.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ByteOrder.h"
#include "Scanner.h"
#include "DbgPrint.h"
#include "DriverExports.h"

namespace {

// Operation code of each prebuilt block, in Block order.
const uint8_t kBlockOpcodes[IoObject::kBlockCount] = {
    IoObject::kTestUnitReady, IoObject::kRequestSense, IoObject::kMediaCheck, IoObject::kInquiry,
    IoObject::kReserveUnit,   IoObject::kReleaseUnit,  IoObject::kScan,       IoObject::kSetWindow,
    IoObject::kRead,          IoObject::kSend,         IoObject::kObjectPosition};

// Byte 4 of an INQUIRY answer counts the bytes that follow it, so five bytes are enough to learn
// the full length.
constexpr uint8_t kInquiryHead = 5;
constexpr uint32_t kNoCode = 0;
constexpr char kLockNamePrefix[] = "Global\\QXDrv2006ACCESS";

// One side's read as the fold sees it.
struct SideMarks {
    // A fatal mark stops the page: after a front one the rear is not read, and on either side it
    // forces the folded size to 0. The other marks let the page go on.
    bool eop = false, multiFeed = false, endorser = false, fatal = false;
    uint32_t size = 0;
    // Holds 64002 or 64003 until the fold, which reports it only when neither side has a stronger
    // mark.
    uint32_t remembered = kNoCode;
};

// Silent: the fold writes the log lines.
SideMarks MarkSide(const ReadImageSide& side, uint32_t length, bool multiFeedWindow, bool endorser, bool isFront)
{
    SideMarks m;
    m.size = length;
    // A side that was not asked for gets the same marks as one read whole, so a missing front does
    // not block the rear.
    if (!side.given || side.status == 0)
        return m;
    // An end of page shortens the side to the byte count from the sense data, but not beyond the
    // transfer: with length 65536, a reported 20000 gives 20000 and a reported 70000 gives 65536.
    auto endOfPage = [&] {
        m.eop = true;
        m.size = std::min(side.senseSize, length);
    };
    switch (side.status) {
    case kLongEndOfPage:
    case kLongStartOfPage:
        endOfPage();
        break;
    case kLongEopMultiFeed:
        endOfPage();
        // A rear end of page with multi-feed marks no rear multi-feed.
        m.multiFeed = isFront;
        // Without the go-on bit in the window a multi-feed ends the page, even when the end of the
        // page was reached as well.
        m.fatal = !multiFeedWindow;
        break;
    case kLongMultiFeed:
        m.multiFeed = true;
        m.fatal = !multiFeedWindow;
        break;
    case kLongMultipleSopEop:
    // These two codes neither shorten the side nor stop the page; they are kept for the fold to
    // report last.
    case kLongMultipleEop:
        m.remembered = side.status;
        break;
    default:
        // A read abort is tolerated only on the front and only when the caller has tied it to the
        // endorser. On the rear, or without that tie, it is fatal like any code not listed above.
        if (isFront && side.status == kLongReadAbort && endorser)
            m.endorser = true;
        else
            m.fatal = true;
        break;
    }
    return m;
}

}  // namespace

bool ReadImageReadsRear(const ReadImageSide& front, bool multiFeedWindow, bool endorser)
{
    // Length 0 is enough here because only the fatal mark is used, and that mark does not depend
    // on the size.
    return !MarkSide(front, 0, multiFeedWindow, endorser, true).fatal;
}

// Merges both sides by fixed precedence: fatal error, end of page, multi-feed, endorser abort,
// remembered code, success. Everything but the last leaves ok false, so a page that ended normally
// also comes back as not ok, with its size and status telling the caller what happened.
ReadImageOutcome FoldReadImage(const ReadImageSide& front, const ReadImageSide& rear, uint32_t length,
                               bool multiFeedWindow, bool endorser)
{
    const SideMarks f = MarkSide(front, length, multiFeedWindow, endorser, true);
    // After a fatal front the rear was not read, so it gets blank marks and its status cannot
    // reach the result.
    const SideMarks r = f.fatal ? SideMarks{} : MarkSide(rear, length, multiFeedWindow, false, false);
    if (f.eop && front.senseSize > length)
        DbgPrintf(1, "IoObject::ReadImage() detect error : Front EOP size=%d exceed transfer size, change to %d",
                  front.senseSize, length);
    if (r.eop && rear.senseSize > length)
        DbgPrintf(1, "IoObject::ReadImage() detect error : Rear EOP size=%d exceed transfer size, change to %d",
                  rear.senseSize, length);
    ReadImageOutcome out;
    out.readRear = !f.fatal;
    // The front decides the reported size whenever it was asked for; the rear's size counts only
    // in a rear-only read.
    out.size = front.given ? f.size : r.size;
    const uint32_t frontCode = front.status, rearCode = rear.given && !f.fatal ? rear.status : kNoCode;
    if (f.fatal || r.fatal) {
        DbgPrintf(1, "IoObject::ReadImage() Error Code Front=%d, Rear=%d", frontCode, rearCode);
        out.size = 0;
        // When both sides are fatal the front's code wins.
        out.status = f.fatal ? frontCode : rearCode;
    } else if (f.eop || r.eop) {
        // The two sides can only disagree about the end of page when both were asked for.
        if (front.given && rear.given)
            DbgEopMismatch(f.eop, r.eop, f.size, r.size);
        // End of page on one side and multi-feed on the other combine into one code: front 2022
        // with rear 3101 gives 2027. A rear 2027 beside a clean front gives 2022, because the
        // rear's multi-feed is not marked.
        out.status = f.multiFeed || r.multiFeed ? kLongEopMultiFeed : kLongEndOfPage;
    } else if (f.multiFeed || r.multiFeed) {
        out.status = kLongMultiFeed;
    } else if (f.endorser) {
        out.status = kLongReadAbort;
    } else if (f.remembered || r.remembered) {
        // The front's remembered code goes first; the rear's is used only when the front has none.
        out.status = f.remembered ? f.remembered : r.remembered;
        DbgPrintf(1, "IoObject::ReadImage() Error Code Front=%d, Rear=%d", frontCode, rearCode);
    } else {
        out.ok = true;
    }
    return out;
}

const uint8_t IoObject::bReadNVMCommand[kBlockSize] = {0x28, 0x00, 0x69, 0x00, 0x0A, 0x0D, 0x00, 0x00, 0x80, 0x00};
const uint8_t IoObject::bInquiryCommand[kBlockSize] = {0x12, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00};

IoObject::IoObject() : DeviceInformation{}, szBus("Unknown"), szPort("Unknown")
{
    DbgPrintf(3, "=>IoObject::IoObject()");
    SetTimeout(0, 0);
    // Bytes that no method writes keep the zero set here for the life of the object. Bytes that a
    // method does write keep their last value, so each method must set all the bytes it varies on
    // every call.
    for (unsigned i = 0; i < kBlockCount; ++i) {
        std::memset(bCommand[i], 0, kBlockSize);
        bCommand[i][0] = kBlockOpcodes[i];
    }
    DbgPrintf(3, "<=IoObject::IoObject()");
}

IoObject::~IoObject()
{
    // The derived transport is already destroyed at this point, so its overrides no longer run; a
    // transport must release its own resources in its own destructor.
    DbgPrintf(3, "=>IoObject::~IoObject()");
    IoObject::IoLockEnd();
    IoObject::TerminateDevice();
    DbgPrintf(3, "<=IoObject::~IoObject()");
}

bool IoObject::InitializeDevice(QxDrvDeviceInformation* record)
{
    DbgPrintf(3, "=>IoObject::InitializeDevice()");
    // IoLockStart reopens the device with the object's own record, in which case there is nothing
    // to copy. A null record keeps the present one.
    if (record && record != &DeviceInformation)
        DeviceInformation = *record;
    DbgPrintf(3, "<=IoObject::InitializeDevice() ret=%d", 1);
    return true;
}

bool IoObject::TerminateDevice()
{
    DbgPrintf(3, "=>IoObject::TerminateDevice()");
    IoObject::IoLockEnd();
    DbgPrintf(3, "<=IoObject::TerminateDevice()");
    return true;
}

bool IoObject::CheckDevice()
{
    DbgPrintf(3, "=>IoObject::CheckDevice()");
    DbgPrintf(3, "<=IoObject::CheckDevice()");
    return true;
}

// Writes the length with the high byte first, so 0x012345 becomes 01 23 45 in bytes 6 to 8. On
// refusal the block stays unchanged, and callers must return without calling DoIo.
bool IoObject::PutLength(uint8_t* block, uint32_t length)
{
    if (length > kMaxBlockLength) {
        DbgPrintf(1, "IoObject: length %u exceeds the command block", length);
        SetLongStatus(kLongParameterError);
        return false;
    }
    PutBe(&block[6], length, 3);
    return true;
}

bool IoObject::TestUnit() { return TestUnit(0); }

bool IoObject::TestUnit(uint8_t value)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::TestUnit()");
    uint8_t* block = bCommand[kBlockTestUnit];
    block[5] = value;
    const bool ok = DoIo(block, nullptr, 0, 0);
    DbgPrintf(3, "<=IoObject::TestUnit() Ret=%d", ok);
    return ok;
}

bool IoObject::Inquiry(uint8_t* buffer, uint32_t length) { return Inquiry(buffer, length, 0); }

// Sends the command twice: first for the five-byte head, then for the length the head announces,
// cut to the caller's buffer. The buffer is written only by the second command, so a failed first
// one leaves it alone.
bool IoObject::Inquiry(uint8_t* buffer, uint32_t length, uint8_t unit)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::Inquiry()");
    bool ok = false;
    // The length has a single byte in the block and the unit number three bits, hence the limits
    // 255 and 7.
    if (length < 1 || length > 255 || unit > 7) {
        SetLongStatus(kLongParameterError);
    } else {
        uint8_t* block = bCommand[kBlockInquiry];
        // The unit goes to the top three bits: unit 3 gives 0x60.
        block[1] = static_cast<uint8_t>(unit << 5);
        block[4] = kInquiryHead;
        // The head goes to a buffer of its own: the caller's may be shorter.
        uint8_t head[kInquiryHead] = {};
        ok = DoIo(block, head, kInquiryHead, 0);
        if (ok) {
            // With 91 in byte 4 the full answer is 96 bytes, and a caller with room for 36 gets
            // 36. The sum is taken in 32 bits so that 255 + 5 does not wrap, and the cut to at
            // most 255 makes the cast below lossless.
            const uint32_t full = std::min<uint32_t>(length, head[4] + uint32_t{kInquiryHead});
            block[4] = static_cast<uint8_t>(full);
            ok = DoIo(block, buffer, full, 0);
            if (ok) {
                DbgPrintf(1, "Dump Inquiry");
                DbgDump(1, buffer, full);
            }
        }
    }
    DbgPrintf(3, "<=IoObject::Inquiry() Ret=%d", ok);
    return ok;
}

bool IoObject::RequestSense()
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::RequestSense()");
    // The ten bytes after the first 22 carry the JPEG values, which are asked for only when the
    // window wants compression and a scan has started.
    const uint32_t length = bLongSense && bScanStarted ? kSenseSize : kShortSenseSize;
    uint8_t* block = bCommand[kBlockSense];
    block[4] = static_cast<uint8_t>(length);
    // A short answer must not leave an older long one's JPEG values behind.
    std::memset(bSenseData, 0, sizeof bSenseData);
    // Returns false both when the transfer fails and when it succeeds but the sense data decode to
    // an error.
    const bool ok = DoIo(block, bSenseData, length, 0) && ProcessSense();
    DbgPrintf(3, "<=IoObject::RequestSense() Ret=%d", ok);
    return ok;
}

bool IoObject::MediaCheck(uint8_t value, uint32_t length, uint8_t* buffer)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::MediaCheck()");
    bool ok = false;
    // The length byte could not hold more; 0x100 would be cut to 0.
    if (length > 0xFF) {
        SetLongStatus(kLongParameterError);
    } else {
        uint8_t* block = bCommand[kBlockMedia];
        block[3] = value;
        block[4] = static_cast<uint8_t>(length);
        ok = DoIo(block, buffer, length, 0);
    }
    DbgPrintf(3, "<=IoObject::MediaCheck() Ret=%d", ok);
    return ok;
}

bool IoObject::ReleaseUnit(uint8_t value)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::ReleaseUnit()");
    // Cleared before the command goes out, so a sense request made from here on uses the short
    // form.
    bScanStarted = 0;
    uint8_t* block = bCommand[kBlockRelease];
    block[5] = value;
    const bool ok = DoIo(block, nullptr, 0, 0);
    // Set whatever the result, so the next image read counts as a first one again.
    bFirstReadPending = 1;
    DbgPrintf(3, "<=IoObject::ReleaseUnit() Ret=%d", ok);
    return ok;
}

bool IoObject::ReserveUnit()
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::ReserveUnit()");
    const bool ok = DoIo(bCommand[kBlockReserve], nullptr, 0, 0);
    DbgPrintf(3, "<=IoObject::ReserveUnit() Ret=%d", ok);
    return ok;
}

// The two flags become the top bits of byte 5, so both together give 0xC0. The scan counts as
// started only if the command succeeds, which in turn decides the sense length in RequestSense.
bool IoObject::StartScan(bool first, bool second)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::StartScan()");
    uint8_t* block = bCommand[kBlockScan];
    block[5] = static_cast<uint8_t>((first ? 0x80 : 0) | (second ? 0x40 : 0));
    const bool ok = DoIo(block, nullptr, 0, 0);
    bScanStarted = ok;
    DbgPrintf(3, "<=IoObject::StartScan() Ret=%d", ok);
    return ok;
}

// Besides sending the window, keeps the two settings in it that change how later answers are
// handled. They are taken before DoIo, so the window's own command already runs under them, and
// the length is compared first so that a short window reads as both settings off.
bool IoObject::SetWindow(uint8_t* data, uint32_t length)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::SetWindow()");
    uint8_t* block = bCommand[kBlockWindow];
    bool ok = PutLength(block, length);
    if (ok) {
        // Byte 40: JPEG compression (2 or 3); byte 65 bit 6: go on after a multi-feed.
        bLongSense = length > 40 && (data[40] == 2 || data[40] == 3);
        bMultiFeedWindow = length > 65 && (data[65] & 0x40) != 0;
        ok = DoIo(block, data, 0, length);
        bFirstReadPending = 1;
    }
    DbgPrintf(3, "<=IoObject::SetWindow() Ret=%d", ok);
    return ok;
}

// Only data type 0 takes part in the first-read handling; other types are passed straight through.
bool IoObject::Read(uint8_t* buffer, uint32_t dwSize, uint8_t bDataType, uint16_t wDTQ, uint8_t bReadType)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::Read, dwSize=%d, bDataType=%d, wDTQ=%d, bReadType=%d", dwSize, bDataType, wDTQ,
              bReadType);
    uint8_t* block = bCommand[kBlockRead];
    if (!PutLength(block, dwSize))
        return false;
    block[2] = bDataType;
    block[3] = bReadType;
    PutBe(&block[4], wDTQ, 2);
    if (bDataType != 0)
        return DoIo(block, buffer, dwSize, 0);
    // Must be cleared before DoIo: FilterAfterIo stores a multi-feed only while this is set, so
    // one raised by this read itself is reported at once.
    bFirstReadPending = 0;
    const bool ok = DoIo(block, buffer, dwSize, 0);
    // A multi-feed stored earlier is raised here, after a read that succeeded. The buffer already
    // holds the data although the result is false, and clearing the mark makes it show up once. If
    // the read fails, its own error stands and the mark waits for a later read.
    if (ok && bMultiFeedWindow && bStoredMultiFeed) {
        bStoredMultiFeed = 0;
        SetLongStatus(kLongMultiFeed);
        return false;
    }
    return ok;
}

bool IoObject::Read(uint8_t* buffer, uint32_t dwSize, uint8_t bDataType, uint8_t bReadType)
{
    return Read(buffer, dwSize, bDataType, kDefaultQualifier, bReadType);
}

// Reads the front, then the rear if the front's outcome allows it, and reports one status and one
// size for the page. Either buffer may be null to skip that side. A false result is not always an
// error: end of page arrives that way, with the usable byte count in *size.
bool IoObject::ReadImage(uint8_t* front, uint8_t* rear, uint32_t length, uint8_t type, uint32_t* size)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::ReadImage()");
    DbgPrintf(3, "Front=%x Rear=%x Read type=%d size=%d", static_cast<unsigned>(reinterpret_cast<uintptr_t>(front)),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(rear)), type, length);
    *size = length;
    auto readSide = [&](uint8_t* buffer) {
        ReadImageSide side;
        side.given = true;
        // Status and size must be taken right after the read, because the other side's read can
        // overwrite both.
        if (!Read(buffer, length, type, 0)) {
            side.status = GetLongStatus();
            side.senseSize = dwEndOfPageSize;
        }
        return side;
    };
    ReadImageSide f, r;
    bool endorser = false;
    if (front) {
        f = readSide(front);
        // All of these must hold before a read abort is put down to the endorser: an endorser is
        // present and the model has the feature. Otherwise the abort is fatal and the rear is not
        // read.
        endorser = f.status == kLongReadAbort && bEndorserStatus && pScanner &&
                   pScanner->GetFeature(kEndorserFeature);
    }
    if (rear && ReadImageReadsRear(f, bMultiFeedWindow, endorser))
        r = readSide(rear);
    const ReadImageOutcome out = FoldReadImage(f, r, length, bMultiFeedWindow, endorser);
    *size = out.size;
    // The rear read may have left a status of its own, so the merged one is set again for the
    // caller.
    if (!out.ok)
        SetLongStatus(out.status);
    DbgPrintf(3, "<=IoObject::ReadImage() ret=%d", out.ok);
    return out.ok;
}

bool IoObject::Send(uint8_t* data, uint32_t length, uint8_t type, uint16_t qualifier)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::Send()");
    uint8_t* block = bCommand[kBlockSend];
    bool ok = PutLength(block, length);
    if (ok) {
        block[2] = type;
        PutBe(&block[4], qualifier, 2);
        ok = DoIo(block, data, 0, length);
    }
    DbgPrintf(3, "<=IoObject::Send() Ret=%d", ok);
    return ok;
}

bool IoObject::ObjectPosition(uint8_t value)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>IoObject::ObjectPosition()");
    uint8_t* block = bCommand[kBlockObjectPosition];
    // Only the low three bits reach the block, so 9 is sent as 1.
    block[1] = value & 7;
    const bool ok = DoIo(block, nullptr, 0, 0);
    DbgPrintf(3, "<=IoObject::ObjectPosition() Ret=%d", ok);
    return ok;
}

// The generation-1 transport has no endorser, MICR or imprinter: each reports
// none and succeeds.
bool IoObject::ProcessEndoserData()
{
    DbgPrintf(3, "=>IoObject::ProcessEndoserData()");
    DbgPrintf(3, "<=IoObject::ProcessEndoserData()");
    return true;
}

bool IoObject::EndorserInquiry(uint8_t* buffer, uint32_t length)
{
    if (buffer)
        std::memset(buffer, 0, length);
    return true;
}

bool IoObject::GetEndorserStatus() { return false; }

bool IoObject::EndoserDoIo(uint8_t*, uint8_t* data, uint32_t inLength, uint32_t)
{
    if (data)
        std::memset(data, 0, inLength);
    return true;
}

bool IoObject::IsEndorserError() { return false; }
bool IoObject::IsMicrOK() { return false; }
bool IoObject::GetMicrStatus() { return false; }
bool IoObject::IsMicrReady() { return false; }

bool IoObject::GetMicrData(T_MICR_DATA* record)
{
    if (record)
        std::memset(static_cast<void*>(record), 0, kMicrRecordSize);
    return true;
}

bool IoObject::GetImprinterStatus() { return false; }
bool IoObject::SetImprinterParameter(ImprinterParameter*, void*, void*) { return true; }

bool IoObject::ImprinterDoIo(uint8_t*, uint8_t* data, uint32_t inLength, uint32_t)
{
    if (data)
        std::memset(data, 0, inLength);
    return true;
}

bool IoObject::ImprinterSend(uint8_t type, uint32_t length, uint8_t* data)
{
    return ImprinterSend(type, 0, length, data);
}

// Fills the same SEND block as Send but hands it to ImprinterDoIo. The input length is 0, so the
// default ImprinterDoIo leaves the caller's data untouched.
bool IoObject::ImprinterSend(uint8_t type, uint16_t qualifier, uint32_t length, uint8_t* data)
{
    uint8_t* block = bCommand[kBlockSend];
    if (!PutLength(block, length))
        return false;
    block[2] = type;
    PutBe(&block[4], qualifier, 2);
    return ImprinterDoIo(block, data, 0, length);
}

bool IoObject::FilterBeforeIo(uint8_t*, uint8_t*, uint32_t, uint32_t) { return true; }

bool IoObject::FilterAfterIo(uint8_t*, uint8_t*, uint32_t, uint32_t, bool* handled)
{
    // Stores a multi-feed only if the window continues after one, no image read has begun and no
    // one has handled the result yet. The long status is cleared and the event kept in
    // bStoredMultiFeed for Read; otherwise status and mark stay as they are.
    if (bFirstReadPending && bMultiFeedWindow && !*handled && GetLongStatus() == kLongMultiFeed) {
        SetLongStatus(0);
        bStoredMultiFeed = 1;
        *handled = true;
        DbgPrintf(1, " IoObject::FilterAfterIo() ==> Multifeed before 1st read image, store multifeed event and "
                     "reset error");
    }
    return true;
}

bool IoObject::PrepareReadImage()
{
    DbgPrintf(3, "=>IoObject::PrepareReadImage()");
    DbgPrintf(3, "<=IoObject::PrepareReadImage()");
    return true;
}

bool IoObject::FinishReadImage()
{
    DbgPrintf(3, "=>IoObject::FinishReadImage()");
    DbgPrintf(3, "<=IoObject::FinishReadImage()");
    return true;
}

// No lock is taken. A device that fails its check is reopened once; still
// failing after that, it counts as gone.
bool IoObject::IoLockStart()
{
    DbgPrintf(3, "=>IoObject::IoLockStart()");
    SetLongStatus(0);
    bool ok = CheckDevice();
    if (!ok) {
        IoLockEnd();
        TerminateDevice();
        // Reopens with the record kept from the last open. If this fails, its own long status is
        // left standing; 2019 is set only when the reopened device fails its check.
        ok = InitializeDevice(&DeviceInformation);
        if (ok && !CheckDevice()) {
            SetLongStatus(kLongNoScanner);
            ok = false;
        }
        // Clears what the first, failed check may have left in the long status.
        if (ok)
            SetLongStatus(0);
        else
            IoLockEnd();
    }
    if (ok)
        DbgPrintf(3, "<=IoObject::IoLockStart()");
    return ok;
}

bool IoObject::IoLockEnd()
{
    DbgPrintf(3, "=>IoObject::IoLockEnd()");
    DbgPrintf(3, "<=IoObject::IoLockEnd()");
    return true;
}

void IoObject::SetTimeout(uint32_t in, uint32_t out)
{
    dwTimeoutIn = in;
    dwTimeoutOut = out;
    DbgPrintf(3, "  Timeout--> In=%d Out=%d", in, out);
}

void IoObject::GetLockName(const char* name, char* out, size_t size)
{
    if (!out || size == 0)
        return;
    // One byte is kept back for the terminator: a size of 10 leaves nine characters of the prefix
    // and nothing of the name.
    size_t n = std::min(sizeof kLockNamePrefix - 1, size - 1);
    std::memcpy(out, kLockNamePrefix, n);
    for (const char* p = name; p && *p && n + 1 < size; ++p) {
        const char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out[n++] = *p;
    }
    out[n] = '\0';
    DbgPrintf(3, " GetLockName, Input=%s , Output=%s", name ? name : "", out);
}

void IoObject::CheckAndFixString(char* text, int size)
{
    if (!text || size <= 0)
        return;
    // Text without a terminator is emptied rather than cut short: with size 4, "ABCD" becomes all
    // zeros, while "AB" and its terminator stay as they are.
    if (!std::memchr(text, 0, static_cast<size_t>(size)))
        std::memset(text, 0, static_cast<size_t>(size));
}
