// Two-pipe duplex sides, the IR/UV pass window word and raw dump names of the
// I/O thread.
#include "IOThreadSides.h"

#include <cstdio>

#include "ByteOrder.h"
#include "DbgPrint.h"
#include "DriverStatus.h"
#include "JobWorkers.h"

// Steers the packets of a two-sided sheet to the Front or Rear pipe and carries bytes read past a
// page end over to the next page. DuplexSides keeps the current side as state: its one-side write
// methods pick the pipe from it, and EndOfPage moves it on and reports when both sides are done.
// NextPageBytes remembers only an offset and a count into the caller's buffers, so those bytes
// must stay untouched between Keep and WriteKept.
DuplexSides::DuplexSides(unsigned mode, CExtPipe* front, CExtPipe* rear, long long sideSize, bool openLength)
    : mode_(mode), front_pipe_(front), rear_pipe_(rear), sideSize_(sideSize), openLength_(openLength)
{
}

void DuplexSides::WriteData(ImagePacketHeader h, const uint8_t* data)
{
    const bool front = FrontSide();
    DbgPrintf(2, "IOThread: %s duplex write data to (%s) pipe.", mode_ == 6 ? "EOF" : "Harlune",
              front ? "Front" : "Rear");
    h.type = kPacketImageData;
    if (!front) {
        // Once growth has failed, later rear data of the sheet are dropped here, so the pipe gets
        // a single status packet; Complete clears the flag for the next sheet.
        if (rearFailed_)
            return;
        if (openLength_ && !workerpacket::GrowFor(rear_pipe_, h.dwSize)) {
            DbgPrintf(1, "IOThread: Rear pipe cannot grow");
            rearFailed_ = true;
            h.dwSize = h.dwEffectiveSize = 0;
            h.lStatusLong = QX_NO_MEMORY;
            data = nullptr;
        }
    }
    workerpacket::Write(Pipe(), h, data, h.dwSize);
}

void DuplexSides::WriteSide(const ImagePacketHeader& h, const uint8_t* payload)
{
    if (!FrontSide() && openLength_)
        workerpacket::GrowFor(rear_pipe_, h.dwSize);
    workerpacket::Write(Pipe(), h, payload, h.dwSize);
}

void DuplexSides::WriteBoth(const ImagePacketHeader& h)
{
    workerpacket::Write(front_pipe_, h);
    workerpacket::Write(rear_pipe_, h);
}

void DuplexSides::Complete(long long* remaining)
{
    counter_ = 0;
    front_ = true;
    frontDone_ = rearDone_ = false;
    rearFailed_ = false;
    *remaining = 0;
}

bool DuplexSides::EndOfPage(long long* remaining)
{
    if (mode_ == 6) {
        if (++counter_ & 1) {
            *remaining = sideSize_;
            return false;
        }
        Complete(remaining);
        return true;
    }
    if (front_) {
        if (rearDone_) {
            Complete(remaining);
            return true;
        }
        // frontDone_ is read before it is set: on a fresh sheet it is still false, so front_
        // becomes false and the next data go to the Rear pipe. With the two lines swapped the
        // front would stay selected.
        front_ = frontDone_;
        frontDone_ = true;
    } else {
        if (frontDone_) {
            Complete(remaining);
            return true;
        }
        front_ = !rearDone_;
        rearDone_ = true;
    }
    // Each side has its own byte count.
    *remaining = sideSize_;
    return false;
}

void NextPageBytes::WriteData(uint32_t offset, uint32_t size, uint8_t adfStatus, int32_t message)
{
    ImagePacketHeader h = {};
    h.type = kPacketImageData;
    h.bADFStatus = adfStatus;
    h.dwSize = h.dwEffectiveSize = size;
    h.lMessageStatusLong = message;
    workerpacket::Write(front_, h, frontBuffer_ + offset, size);
    if (rear_)
        rear_->Write(size, rearBuffer_ + offset);
}

void NextPageBytes::WriteRest(uint32_t n, uint32_t shift, uint32_t received, uint8_t adfStatus, int32_t message)
{
    // The 64-bit sum cannot wrap, and the test keeps the unsigned subtraction from going below
    // zero. With n = 1000, shift = 200 and received = 500, 300 bytes are written from offset 700.
    if (static_cast<uint64_t>(shift) + received < n)
        WriteData(shift + received, n - shift - received, adfStatus, message);
}

void NextPageBytes::Keep(uint32_t n, uint32_t received)
{
    shift_ = received;
    carry_ = received < n ? n - received : 0;
    DbgPrintf(2, "IOThread: Voske EOP Mark=> Shift from %d size %d", shift_, carry_);
}

uint32_t NextPageBytes::WriteKept(uint8_t adfStatus, int32_t message, long long* remaining, long long* pageBytes)
{
    const uint32_t carry = carry_;
    if (carry) {
        *remaining -= carry;
        *pageBytes = carry;
        DbgPrintf(2, "IOThread: Voske EOP Mark=> put last result in first block , from shift %d size %d", shift_,
                  carry);
        DbgPrintf(2, "IOThread: Remain %lld bytes", *remaining);
        WriteData(shift_, carry, adfStatus, message);
    }
    shift_ = carry_ = 0;
    return carry;
}

void SetIRUVPassWindow(uint8_t* descriptor, unsigned page)
{
    const uint32_t word = Be(descriptor + 39, 4);
    // An even page replaces the whole word; an odd page keeps the bits already there and adds its
    // own, so a 0x02000400 left by an even page becomes 0x03000400.
    PutBe(descriptor + 39, page % 2 == 0 ? 0x02000400u : word | 0x03000000u, 4);
}

std::string IORawName(const char* device, const char* side, unsigned page, bool iruvPass)
{
    char name[320];
    std::snprintf(name, sizeof name, "%s-IORaw%s%03u%s.raw", device, side, page, iruvPass ? "_IRUV" : "");
    return name;
}

std::string IORawEOFName(const char* device, const char* side, unsigned page, unsigned number)
{
    char name[320];
    std::snprintf(name, sizeof name, "%s-IORaw%s%03u_EOF%03u.raw", device, side, page, number);
    return name;
}
