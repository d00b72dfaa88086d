/*
 * Lists the fields of NVMDATA with offset, size, kind and name, and hands that list to
 * SwapRecordFields so that the record is swapped in place, field by field.
 */
#include "NVMRecord.h"

namespace {

constexpr RecordFieldKind U = RecordFieldKind::Unsigned;
constexpr RecordFieldKind S = RecordFieldKind::Signed;
constexpr RecordFieldKind T = RecordFieldKind::Text;
constexpr RecordFieldKind B = RecordFieldKind::Bytes;

}  // namespace

// Offset and size come from the struct itself, so a changed member type needs no edit here, but
// its kind does not follow and must be checked by hand.
#define NVM_FIELD(name, kind) {offsetof(NVMDATA, name), sizeof(NVMDATA::name), kind, #name}

// kNVMDataFieldCount fixes the size: a missing row still compiles and leaves a zeroed entry at the
// end, while one row too many does not compile.
const RecordField NVMDataFields[kNVMDataFieldCount] = {
    NVM_FIELD(PadScanCount, U),
    NVM_FIELD(ADFSingleModeScanCount, U),
    NVM_FIELD(ADFDuplexModeScanCount, U),
    NVM_FIELD(FlatbedScanCount, U),
    NVM_FIELD(LeadingEdgeFletbed, S),
    NVM_FIELD(SideEdgeFletbed, S),
    NVM_FIELD(LeadingEgdeADFFrontPage, S),
    NVM_FIELD(SideEdgeADFFrontPage, S),
    NVM_FIELD(LeadingEdgeADFRearPage, S),
    NVM_FIELD(SideEdgeADFRearPage, S),
    NVM_FIELD(BornMonth, U),
    NVM_FIELD(BornDay, U),
    NVM_FIELD(BornYear, U),
    NVM_FIELD(FirstScanMonth, U),
    NVM_FIELD(FirstScanDay, U),
    NVM_FIELD(FirstScanYear, U),
    NVM_FIELD(VerticalMagnification, U),
    NVM_FIELD(HorizontalMagnification, U),
    NVM_FIELD(CCDType, U),
    NVM_FIELD(ScanSpeed, U),
    NVM_FIELD(SN, T),
    NVM_FIELD(PowerSavingTime, U),
    NVM_FIELD(AutoFeed, U),
    NVM_FIELD(RollerCount, U),
    NVM_FIELD(MultifeedCount, U),
    NVM_FIELD(JamCount, U),
    NVM_FIELD(ReservedB, U),
    NVM_FIELD(IdentifyInfo, T),
    NVM_FIELD(FormalName, T),
    NVM_FIELD(FunctionCode, U),
    NVM_FIELD(PreFeed, U),
    NVM_FIELD(PreFeedTime, U),
    NVM_FIELD(ButtonNumber, U),
    NVM_FIELD(PowerOffTime, U),
    NVM_FIELD(Reserved, B),
};

void SwapNVMData(NVMDATA* record) { SwapRecordFields(record, NVMDataFields, kNVMDataFieldCount); }
