// Pieces of the I/O thread's sheet loop for the duplex modes in which the
// device sends the two sides of a sheet one after the other, each side into
// its own pipe (6: sides ended by end of file or end of page, 7: by end of
// page), the bytes of a transfer that already belong to the next page, the
// window word of IR/UV double passes and the raw dump names.
#pragma once

#include <cstdint>
#include <string>

#include "ExtPipe.h"
#include "ImagePacketHeader.h"

class DuplexSides {
public:
    // sideSize: the expected bytes of one side; openLength: the page length is
    // not known, so a side's byte count never ends it.
    DuplexSides(unsigned mode, CExtPipe* front, CExtPipe* rear, long long sideSize, bool openLength);

    bool FrontSide() const { return mode_ == 6 ? (counter_ & 1) == 0 : front_; }
    // Whether the remaining count bounds the next read (mode 6: the front side only).
    bool Bounded() const { return mode_ != 6 || FrontSide(); }
    unsigned SideCounter() const { return counter_; }
    // The page end's stop-at-page request may end the page now. Mode 7: only
    // while the front side is not done or after the rear side. Mode 6 counts
    // the caller's sides: an odd request (a front page) stops only the front
    // side, an even one only the rear side.
    bool MayStop(unsigned request) const
    {
        if (mode_ == 6)
            return (request % 2 == 1) == FrontSide();
        return !frontDone_ || rearDone_;
    }

    // A data packet of the current side (type 0). A rear side of an open-length
    // page is read before anyone reads its pipe: the pipe grows instead of
    // waiting, and when it cannot, the side gets a -2006 packet and no more data.
    void WriteData(ImagePacketHeader h, const uint8_t* data);
    // Any other packet of the current side (image information, end of file,
    // end of page); an end packet raises the pipe's page count.
    void WriteSide(const ImagePacketHeader& h, const uint8_t* payload = nullptr);
    // Release-unit, closing end-of-page and cancel packets: the Front pipe,
    // then the same to the Rear pipe.
    void WriteBoth(const ImagePacketHeader& h);

    // Mode 6: the current side ended with end of file; the other side follows.
    void EndOfFile() { ++counter_; }
    // The current side ended with end of page. True when the sheet is
    // complete (remaining = 0); otherwise the other side is read next and the
    // remaining count starts again at a side's size.
    bool EndOfPage(long long* remaining);

private:
    CExtPipe* Pipe() const { return FrontSide() ? front_pipe_ : rear_pipe_; }
    void Complete(long long* remaining);

    unsigned mode_;
    CExtPipe* front_pipe_;
    CExtPipe* rear_pipe_;
    long long sideSize_;
    bool openLength_;
    unsigned counter_ = 0;  // mode 6: sides ended on this sheet
    bool front_ = true;     // mode 7: data go to the Front pipe
    bool frontDone_ = false;
    bool rearDone_ = false;
    bool rearFailed_ = false;  // the rear pipe could not grow on this sheet
};

// Bytes of the page-ending transfer that belong to the next page: written at
// once after the end packets (continuous scanning), or kept and written when
// the next page starts (the Voske end-of-page mark). Mode 0 also writes the
// rear buffer's bytes, without a header, to the Rear pipe.
class NextPageBytes {
public:
    NextPageBytes(CExtPipe* front, CExtPipe* rear, const uint8_t* frontBuffer, const uint8_t* rearBuffer)
        : front_(front), rear_(rear), frontBuffer_(frontBuffer), rearBuffer_(rearBuffer)
    {
    }
    // The rest of an n-byte transfer whose page took `received` bytes from `shift`.
    void WriteRest(uint32_t n, uint32_t shift, uint32_t received, uint8_t adfStatus, int32_t message);
    // Voske mark: keep the rest of the transfer for the next page.
    void Keep(uint32_t n, uint32_t received);
    // At the next page's start: the kept bytes as its first data packet;
    // `remaining` and `pageBytes` count them. Returns the bytes written.
    uint32_t WriteKept(uint8_t adfStatus, int32_t message, long long* remaining, long long* pageBytes);
    uint32_t Shift() const { return shift_; }
    uint32_t Carry() const { return carry_; }

private:
    void WriteData(uint32_t offset, uint32_t size, uint8_t adfStatus, int32_t message);

    CExtPipe* front_;
    CExtPipe* rear_;  // null but in mode 0
    const uint8_t* frontBuffer_;
    const uint8_t* rearBuffer_;
    uint32_t shift_ = 0;
    uint32_t carry_ = 0;
};

// Window of a later pass of an IR/UV double pass (feature 63): the 32-bit
// big-endian word at byte 39 of the 96-byte descriptor.
void SetIRUVPassWindow(uint8_t* descriptor, unsigned page);

// Raw dump names: "<device>-IORaw<side><page>.raw", "_IRUV" before the
// extension for the IR/UV passes, and the name a file is moved to at an end
// of file. Pages and counters keep every digit past 999.
std::string IORawName(const char* device, const char* side, unsigned page, bool iruvPass);
std::string IORawEOFName(const char* device, const char* side, unsigned page, unsigned number);
