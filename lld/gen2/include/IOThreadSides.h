// Pieces of the I/O thread's sheet loop for the duplex modes in which the
// device sends the two sides of a sheet one after the other, each side into
// its own pipe (6: sides ended by end of file or end of page, 7: by end of
// page), the window word of IR/UV double passes and the raw dump names.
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
    // The stop-at-page request may end the page now (mode 7: only while the
    // front side is not done or after the rear side).
    bool MayStop() const { return mode_ != 7 || !frontDone_ || rearDone_; }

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

// Window of a later pass of an IR/UV double pass (feature 63): the 32-bit
// big-endian word at byte 39 of the 96-byte descriptor.
void SetIRUVPassWindow(uint8_t* descriptor, unsigned page);

// Raw dump names: "<device>-IORaw<side><page>.raw", "_IRUV" before the
// extension for the IR/UV passes, and the name a file is moved to at an end
// of file. Pages and counters keep every digit past 999.
std::string IORawName(const char* device, const char* side, unsigned page, bool iruvPass);
std::string IORawEOFName(const char* device, const char* side, unsigned page, unsigned number);
