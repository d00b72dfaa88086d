// Entropy-coded node chain, table builders and the context reset.
#include <cstring>

#include "jpg_internal.h"

// Maps a zigzag index to its row-major place: index 2 gives 8, the first coefficient of the second
// row.
const uint8_t pZz2Org[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Entries are row factor times column factor with 16384 as 1.0, so entry 9 is 22725 * 22725 /
// 16384 = 31521.
const int32_t kAANScale[64] = {
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,  22725, 31521, 29692, 26722, 22725,
    17855, 12299, 6270,  21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906,  19266, 26722,
    25172, 22654, 19266, 15137, 10426, 5315,  16384, 22725, 21407, 19266, 16384, 12873, 8867,
    4520,  12873, 17855, 16819, 15137, 12873, 10114, 6967,  3552,  8867,  12299, 11585, 10426,
    8867,  6967,  4799,  2446,  4520,  6270,  5906,  5315,  4520,  3552,  2446,  1247,
};

// Coded-data buffers are not zero-filled: the bit writer writes every byte it
// later reads, and only the bytes written are copied out.
uint8_t* jpgAllocateECSData(uint8_t* pData, uint32_t ulUsed, uint32_t* pulSize,
                            uint32_t ulInitSize, uint32_t ulGrowSize) {
  // The size comparison comes first because the unsigned subtraction would wrap when ulUsed
  // exceeds the size.
  if (pData != nullptr && *pulSize > ulUsed && *pulSize - ulUsed > ulGrowSize) return pData;
  if (pData != nullptr && *pulSize != 0) {
    if (ulUsed >= *pulSize + kNodeSlack) return nullptr;
    // Size 1000 with 900 used and a step of 200 leaves 100 free, so the block grows to 1200.
    return jpgGrowECSData(pData, pulSize, uint64_t(*pulSize) + ulGrowSize);
  }
  if (uint64_t(ulInitSize) + kNodeSlack > UINT32_MAX) return nullptr;
  auto* fresh = static_cast<uint8_t*>(jpgAllocateRetry(nullptr, ulInitSize + kNodeSlack));
  if (fresh == nullptr) return nullptr;
  *pulSize = ulInitSize;
  return fresh;
}

// The recorded size excludes kNodeSlack and changes on success alone, so after a null return the
// caller still has the old size.
uint8_t* jpgGrowECSData(uint8_t* pData, uint32_t* pulSize, uint64_t size) {
  if (size + kNodeSlack > UINT32_MAX) return nullptr;
  // Grown in place where the allocator can (large blocks move without a copy).
  auto* grown = static_cast<uint8_t*>(jpgAllocateRetry(pData, size + kNodeSlack));
  if (grown == nullptr) return nullptr;
  *pulSize = uint32_t(size);
  return grown;
}

// The node is zeroed, so its null pNext ends the chain for jpgFreeECS. The count rises once both
// blocks exist.
JPGECSNode* jpgAllocateFirstECS(int32_t* plCount, uint32_t ulInitSize, uint32_t ulGrowSize) {
  if (plCount == nullptr || *plCount < 0) return nullptr;
  auto* node = static_cast<JPGECSNode*>(
      AllocateMemoryInternal(nullptr, sizeof(JPGECSNode), kAllocZero));
  if (node == nullptr) return nullptr;
  node->pData = jpgAllocateECSData(nullptr, 0, &node->ulSize, ulInitSize, ulGrowSize);
  if (node->pData == nullptr) {
    FreeMemoryInternal(node);
    return nullptr;
  }
  ++*plCount;
  return node;
}

void jpgFreeECS(JPGECSNode* first) {
  while (first != nullptr) {
    JPGECSNode* next = first->pNext;
    // Data placed directly behind the node header belongs to the node's own allocation and goes
    // with it.
    if (first->pData != reinterpret_cast<uint8_t*>(first + 1)) FreeMemoryInternal(first->pData);
    FreeMemoryInternal(first);
    first = next;
  }
}

void jpgResetJpeg(JPGContext* ctx) {
  if (ctx == nullptr) return;
  // Blocks handed over are cleared from the context, or the frees below would release them as
  // well.
  if (ctx->lKeepStream) {
    jpgKeepWorkBlock(kWorkStream, ctx->pJFIF);
    ctx->pJFIF = nullptr;
    if (ctx->pFirstNode != nullptr) {
      jpgKeepWorkBlock(kWorkStream, ctx->pFirstNode->pData);
      ctx->pFirstNode->pData = nullptr;
    }
  }
  FreeMemoryInternal(ctx->pJFIF);
  jpgFreeECS(ctx->pFirstNode);
  for (int i = 0; i < 4; ++i) {
    FreeMemoryInternal(ctx->pQuantTable[i]);
    FreeMemoryInternal(ctx->pDCTable[i]);
    FreeMemoryInternal(ctx->pACTable[i]);
  }
  FreeMemoryInternal(ctx->pZeroPosition);
  FreeMemoryInternal(ctx->pRowScratch);
  // Wiping must follow the frees, since it erases the pointers they need.
  memset(ctx, 0, sizeof *ctx);
  ctx->lMCUWidth = 8;
  ctx->lMCUHeight = 8;
  memset(ctx->byQuantSelect, 255, 4);
  memset(ctx->byDCSelect, 255, 4);
  memset(ctx->byACSelect, 255, 4);
}

int jpgBuildQuantTb(int, JPGQuantTable* table, int nShift) {
  JLOG(0x80000004, "./JPGInfoSettings", "In\n");
  if (table == nullptr) {
    JLOG(0x80000001, "./JPGInfoSettings", "Error!!MSGOut: %d\n", JPGMsg_BadArg);
    return JPGMsg_BadArg;
  }
  table->lFine = 0;
  for (int i = 0; i < 64; ++i) {
    const int32_t scaled = table->byQuant[i] * kAANScale[i];
    // With quant 16, entry 1 scales to 363600. A shift of 12 gives factor 89 for an exact 88.77,
    // while the fine factor keeps eight more bits. One factor judged inaccurate is enough to set
    // lFine for the whole table.
    table->lFactor[i] = (scaled + (1 << (nShift - 1))) >> nShift;
    table->lFineFactor[i] = (scaled + 8) >> 4;
    if (nShift == 12 && !jpgFactorAccurate(table->lFactor[i], scaled, nShift)) table->lFine = 1;
  }
  JLOG(0x80000004, "./JPGInfoSettings", "MSGOut: %d\n", JPGMsg_Ok);
  return JPGMsg_Ok;
}

// Each code of length len claims 2^(16 - len) of the 65536 patterns. The strict comparison leaves
// at least one free, so two one-bit codes, which fill the space, are refused.
bool jpgHuffTableValid(const JPGHuffTable* table) {
  uint32_t space = 0;
  int count = 0;
  for (int len = 1; len <= 16; ++len) {
    space += uint32_t(table->byBits[len - 1]) << (16 - len);
    count += table->byBits[len - 1];
  }
  return count <= 256 && space < (1u << 16);
}

// Records where each count of leading one bits starts. Canonical codes ascend, so equal counts are
// adjacent: 00, 01, 10, 110 give starts 0, 2 and 3 for zero, one and two ones. Higher counts that
// do not occur keep lCount.
int jpgSortHuffTb(JPGHuffTable* table) {
  if (table == nullptr) {
    JLOG(0x80000001, "./JPGInfoSettings", "Error!!MSGOut: %d\n", JPGMsg_BadArg);
    return JPGMsg_Ok;
  }
  table->byFirstByOnes[0] = 0;
  for (int k = 1; k <= 16; ++k) table->byFirstByOnes[k] = uint8_t(table->lCount);
  int prev = -1;
  for (int i = 0; i < table->lCount; ++i) {
    const int len = table->byLengths[i];
    int ones = 0;
    while (ones < len && (table->wCodes[i] >> (len - 1 - ones)) & 1) ++ones;
    if (ones != prev) table->byFirstByOnes[ones] = uint8_t(i);
    prev = ones;
  }
  return JPGMsg_Ok;
}

int jpgBuildHuffTb(JPGHuffTable* table) {
  JLOG(0x80000004, "./JPGInfoSettings", "In\n");
  if (table == nullptr) {
    JLOG(0x80000001, "./JPGInfoSettings", "Error!!MSGOut: %d\n", JPGMsg_BadArg);
    return JPGMsg_Ok;
  }
  // Canonical codes of ITU-T T.81 Annex C, assigned length by length.
  int index = 0;
  uint32_t code = 0;
  for (int len = 1; len <= 16; ++len) {
    table->lMaxCode[len] = -1;
    // A symbol's index is its code plus this offset. With two codes of length 2 and none shorter,
    // length 3 begins at code 4 and index 2, so the offset is -2.
    table->lValOffset[len] = index - int(code);
    for (int n = 0; n < table->byBits[len - 1] && index < 256; ++n, ++index, ++code) {
      table->wCodes[index] = uint16_t(code);
      table->byLengths[index] = uint8_t(len);
      table->lMaxCode[len] = int32_t(code);
    }
    code <<= 1;
  }
  // Acts as a sentinel, so that a search by length ends at 17 even when no code matches.
  table->lMaxCode[17] = INT32_MAX;
  jpgSortHuffTb(table);
  memset(table->byLookup8, 255, sizeof table->byLookup8);
  memset(table->wFast, 0, sizeof table->wFast);
  table->lShortCount = 0;
  for (int i = 0; i < table->lCount; ++i) {
    const int len = table->byLengths[i];
    if (len < 1 || len > 8) continue;
    // The code is left-aligned and owns every byte value that starts with it: 100 fills 128 to
    // 159.
    const int first = table->wCodes[i] << (8 - len);
    memset(table->byLookup8 + first, i, size_t(1) << (8 - len));
    table->lShortCount = i + 1;
  }
  memset(table->lFastCoef, 0, sizeof table->lFastCoef);
  for (int i = 0; i < table->lCount; ++i) {
    const int len = table->byLengths[i];
    if (len < 1 || len > kFastBits) continue;
    const int first = table->wCodes[i] << (kFastBits - len);
    const int symbol = table->byValues[i], run = symbol >> 4, size = symbol & 15;
    for (int k = 0; k < (1 << (kFastBits - len)); ++k) {
      table->wFast[first + k] = uint16_t(len << 8 | symbol);
      // When code and extra bits together exceed the prefix, lFastCoef stays 0 and just wFast
      // holds the symbol.
      if (len + size > kFastBits) continue;
      if (size == 0) {
        // End of block moves past the last position; a run of zeros (16 with 0xF0)
        // writes a zero at its last position.
        table->lFastCoef[first + k] = (symbol == 0 ? 64 : run) << 8 | len;
        continue;
      }
      // The extra bits follow the code inside the same prefix (T.81 F.2.2.1).
      const int bits = (k >> (kFastBits - len - size)) & ((1 << size) - 1);
      // Size 3 with bits 010 gives 2 - 8 + 1 = -5, while 101 gives 5.
      const int value = bits < (1 << (size - 1)) ? bits - (1 << size) + 1 : bits;
      // Packed as value from bit 16, run from bit 8 and total bits consumed in the low byte. The
      // unsigned cast avoids shifting a negative value.
      table->lFastCoef[first + k] = int32_t(uint32_t(value) << 16) | run << 8 | (len + size);
    }
  }
  JLOG(0x80000004, "./JPGInfoSettings", "MSGOut: %d, Return: JPGMsg_Ok\n", JPGMsg_Ok);
  return JPGMsg_Ok;
}

int jpgBuildZeroPositionTable(int nFlag, uint8_t* table) {
  if (table == nullptr) {
    JLOG(0x80000001, "./JPGInfoSettings", "Error!!MSGOut: %d\n", JPGMsg_BadArg);
    return JPGMsg_Ok;
  }
  if (nFlag != 0) return JPGMsg_Ok;
  // Each entry becomes the number of leading one bits of its index: 0xC5 falls in 192 to 223, the
  // block filled with 2. The table needs 256 bytes.
  for (int k = 0; k < 8; ++k) memset(table + (255 - (255 >> k)), k, size_t(1) << (7 - k));
  table[255] = 255;
  return JPGMsg_Ok;
}
