// Device manager and the device item it keeps for every opened device.
#pragma once

#include <cstdint>

#include "DeviceRecord.h"

class IoObject;
class CScanner;
class CImprinter;

struct JPEGHuffmanTable {
    uint8_t bCounts[16];
    uint8_t bValues[256];
};

// Device side of the item; the scan engine's job fields follow these.
struct CScannerManagerScannerItem {
    IoObject* pIoObject = nullptr;  // owned
    CScanner* pScanner = nullptr;   // owned
    CScannerManagerScannerItem* pNext = nullptr;
    QxDrvDeviceInformation DeviceInformation = {};
    uint8_t blInitialized = 0;
    uint8_t* pGammaTable = nullptr;
    uint16_t wGammaRearOffset = 0;
    // End-of-page padding colour: front R, G, B, then rear R, G, B.
    uint8_t bPaddingValues[6] = {220, 220, 220, 0, 0, 0};
    double dLumaCoefficients[3] = {0.299, 0.587, 0.114};  // R, G, B
    // Default JPEG tables: quantisation in natural order, then the luminance
    // AC and DC and the chrominance AC and DC Huffman tables.
    uint8_t bLumaQuantTable[64] = {};
    uint8_t bChromaQuantTable[64] = {};
    JPEGHuffmanTable HuffmanTables[4] = {};
    uint8_t blASICImageProcess = 0;
    uint32_t dwPagesStarted = 0;
    uint32_t dwInJob = 0;
    CImprinter* pImprinter = nullptr;
    int32_t lLastStatus = 0;
    int32_t lLastMessageStatus = 0;
};
