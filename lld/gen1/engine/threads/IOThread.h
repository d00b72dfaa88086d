// The IO thread of a scan job: all device input and output of the job.
#pragma once

#include <cstdint>

#include "Scanner.h"
#include "lld1.h"

// Feeder state of the IO thread (bit 0: paper in the feeder) and its pending
// message pair, copied into the next packet.
extern uint8_t bIOThreadADFStatus;
extern uint32_t dwIoThreadMessage;
extern uint32_t dwIoThreadMessageLong;

// SET WINDOW data: an 8-byte head whose bytes 6 and 7 give the descriptor's
// length, then the descriptor.
constexpr unsigned kWindowBlockSize = 8 + sizeof(QX_WindowDescription::bData);

// Builds the SET WINDOW data of `d` into `block`, dumps and logs it (after
// `setLog`) and sends it; false when the device refuses it.
bool SendWindowBlock(const QX_WindowDescription& d, uint8_t* block, const char* setLog);

// The job's set-up before its first sheet, by the derived record `p`:
// background, imprinter, window, scan-length tuning, JPEG tables,
// calibration, colour matrix, gamma, strip colour, convolution data,
// ultrasonic areas, background lines and padding. `window` receives the
// 79-byte SET WINDOW data and `tables` the 128 JPEG table bytes. False at the
// first step that fails (its status stays in the transport).
bool IOThreadJobSetUp(const tagScanParameter& p, uint8_t* window, uint8_t* tables);

// Names of the raw dump files of the current page (log level above 2).
extern char szRawFileNameFront[64];
extern char szRawFileNameRear[64];

// The IO thread of a scan job (started with no argument): the job's set-up,
// then sheet after sheet read into pIOPipe (and pIOPipeRear) until the job
// ends; its last packet is a release unit with blJobFinished.
void* IOThread(void* argument);

// Test seam, null by default: run by the IO thread before it looks at the
// cancel at the start of sheet `page` (from 1).
extern void (*pIOThreadSheetStart)(unsigned page);
