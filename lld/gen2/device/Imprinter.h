// Imprinter of a device: status and information reads, print settings, print
// head and motor.
#pragma once

#include <cstdint>

#include "QXObj.h"

class IoObject;

constexpr unsigned kImprinterStatusSize = 71;
constexpr unsigned kImprinterInfoSize = 74;

struct QX_Imprinter_Info_VER1 {
    uint8_t Data[kImprinterInfoSize];
};

class CImprinter {
public:
    explicit CImprinter(IoObject* io);
    // Clears the print flags and sends the settings once more, which switches
    // printing off on the device.
    ~CImprinter();
    CImprinter(const CImprinter&) = delete;
    CImprinter& operator=(const CImprinter&) = delete;

    bool FindImprinter();
    bool CheckImprinterHead();
    bool GetImprinterInfo(QX_Imprinter_Info_VER1* out);
    // Sends the settings held (or "print nothing" when none); every block is
    // sent, a failure leaves the first failure's status in Status.
    bool InternalSetImprinterParameter();
    void ClearAllData();
    // Drops the settings (print flags, print-enabled and blocks) and sends
    // them, so the device prints nothing.
    bool PrintNothing();
    bool EnableImprinterHead();
    bool DisableImprinterHead();
    // Each does nothing (and succeeds) when the motor is already in that state.
    bool StartImprinterMotor(bool prefire);
    bool StopImprinterMotor(bool needCheck);

    QXObj Status;
    uint8_t blImprinterFound = 0;
    uint8_t blHeadReady = 0;
    uint8_t blPrintEnabled = 0;
    uint8_t blMotorRunning = 0;
    uint8_t blPrintSet = 0;
    uint8_t blCounterOn = 0;
    uint8_t blImageOn = 0;
    uint8_t blDateTimeOn = 0;
    uint8_t bDateTimeKind = 0;
    uint8_t blMultiPageOn = 0;
    uint32_t dwCounterStartValue = 0;
    uint32_t dwCounterLength = 0;
    uint32_t dwCounterYPosition = 0;
    uint32_t dwPrintImageYPosition = 0;
    uint32_t dwDateTimeYPosition = 0;
    struct Block {
        uint8_t* pData = nullptr;
        uint32_t dwSize = 0;
    };
    Block MultiPage, Glyph, Image, DateTimeSymbol;
    IoObject* pIoObject;
    uint8_t ImprinterStatus[kImprinterStatusSize] = {};
    uint8_t ImprinterInfo[kImprinterInfoSize] = {};

private:
    bool ReadStatus();
    bool SendBlock(uint8_t* block, unsigned size, uint16_t dataType);
    bool SendSwitch(uint16_t dataType, uint8_t value);
    bool SwitchHead(bool enable);
};
