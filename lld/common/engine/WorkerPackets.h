// Packets as the worker threads move them through the pipes. An end packet
// read lowers the input's page count; one written raises the output's.
#pragma once

#include <cstdint>
#include <vector>

#include "ExtPipe.h"
#include "ImagePacketHeader.h"

namespace workerpacket {
// False when the read failed (a file I/O error).
bool ReadHeader(CExtPipe* in, ImagePacketHeader* header);
// Reads dwSize bytes into the buffer (grown as needed), or skips them.
uint8_t* ReadPayload(CExtPipe* in, uint32_t size, std::vector<uint8_t>& buffer);
void Skip(CExtPipe* in, uint32_t size);
void Write(CExtPipe* out, const ImagePacketHeader& header, const uint8_t* payload = nullptr, uint32_t size = 0);
// The types that end a page and move the page counts.
bool IsEnd(uint32_t type);
// For a pipe no one reads until its page is complete: grows it until a packet
// of `payload` bytes fits with room to spare for its page's end packets.
// False when it cannot grow.
bool GrowFor(CExtPipe* out, uint32_t payload);
}  // namespace workerpacket
