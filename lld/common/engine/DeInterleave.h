// The payload split of the de-interleave threads: the device sends the two
// sides of a sheet as alternating blocks of `block` bytes each; every data
// packet's payload becomes the bytes of each side.
#pragma once

#include <cstdint>
#include <vector>

class CDeInterleave {
public:
    // `mode`: the job's duplex mode (2 and 3 end a page with a short block,
    // mode 3 with the front part padded to a whole block); `exchangeSides`:
    // the first block of each pair is the rear side.
    CDeInterleave(uint32_t block, uint32_t mode, bool exchangeSides);

    // Splits one data packet: `size` payload bytes, of which `effective` hold
    // image data, `last` for the page's last packet. Returns the bytes of each
    // side now whole, in Front() and Rear(). Transfers need not end on a pair
    // of blocks: an unfinished pair waits for the page's next packet. The last
    // packet's bytes past its effective size are mode 3's padding.
    uint32_t Split(const uint8_t* data, uint32_t size, uint32_t effective, bool last);
    const uint8_t* Front() const { return front_.data(); }
    const uint8_t* Rear() const { return rear_.data(); }
    // At any other packet: an unfinished pair is dropped.
    void Reset() { held_.clear(); }

private:
    uint32_t Walk(const uint8_t* in, uint32_t n, uint32_t half, bool last);

    uint32_t block_;
    uint32_t mode_;
    bool exchange_;
    std::vector<uint8_t> held_, front_, rear_;
};
