/*
 * Describes the fields of NVMDATA in one table and builds both the byte-order swap and the log on
 * it. SwapNVMData hands the whole table to SwapRecordFields, so an entry's width and kind decide
 * how its bytes are treated. LogNVMData walks a separate list of names and finds each field by its
 * text. It prints numbers as they lie in memory, so the record must be in host order when it is
 * logged.
 */
#include "NVMRecord.h"

#include <cstring>

#include "DbgPrint.h"

namespace {

constexpr RecordFieldKind U = RecordFieldKind::Unsigned;
constexpr RecordFieldKind S = RecordFieldKind::Signed;
constexpr RecordFieldKind T = RecordFieldKind::Text;
constexpr RecordFieldKind B = RecordFieldKind::Bytes;

}  // namespace

// Takes offset, width and log name from the member itself, so they follow a change of the struct.
// Only the kind is chosen by hand.
#define NVM_FIELD(name, kind) {offsetof(NVMDATA, name), sizeof(NVMDATA::name), kind, #name}

// The initializer must have exactly kNVMDataFieldCount entries. Too many do not compile, and too
// few leave entries with a null name, which FindField would pass to strcmp.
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

// The same call serves reading and writing.
void SwapNVMData(NVMDATA* record) { SwapRecordFields(record, NVMDataFields, kNVMDataFieldCount); }

namespace {

// The order of the log lines, which is not the record's.
const char* const kLogOrder[] = {
    "PadScanCount", "ADFSingleModeScanCount", "ADFDuplexModeScanCount", "FlatbedScanCount", "LeadingEdgeFletbed",
    "SideEdgeFletbed", "LeadingEgdeADFFrontPage", "SideEdgeADFFrontPage", "LeadingEdgeADFRearPage",
    "SideEdgeADFRearPage", "BornMonth", "BornDay", "BornYear", "FirstScanMonth", "FirstScanDay", "FirstScanYear",
    "VerticalMagnification", "HorizontalMagnification", "PowerSavingTime", "SN", "AutoFeed", "CCDType", "ScanSpeed",
    "RollerCount", "MultifeedCount", "JamCount", "IdentifyInfo", "FormalName", "ReservedB", "FunctionCode",
    "PreFeed", "PreFeedTime", "ButtonNumber", "PowerOffTime",
};

const RecordField* FindField(const char* name)
{
    for (const RecordField& field : NVMDataFields) {
        if (std::strcmp(field.name, name) == 0)
            return &field;
    }
    return nullptr;
}

}  // namespace

void LogNVMData(const NVMDATA* record, const char* prefix, const char* skip)
{
    const char* bytes = reinterpret_cast<const char*>(record);
    for (const char* name : kLogOrder) {
        const RecordField* field = FindField(name);
        // A name without a table entry is dropped silently, as is the one given in `skip`; a null
        // `skip` drops none.
        if (!field || (skip && std::strcmp(name, skip) == 0))
            continue;
        // Text may fill its field without a terminator, so the length is capped at the field's
        // width.
        if (field->kind == RecordFieldKind::Text)
            DbgPrintf(1, "%s%s = %.*s", prefix, name, static_cast<int>(strnlen(bytes + field->offset, field->width)),
                      bytes + field->offset);
        else
            DbgPrintf(1, "%s%s = %i", prefix, name, static_cast<int>(RecordFieldValue(record, *field)));
    }
}
