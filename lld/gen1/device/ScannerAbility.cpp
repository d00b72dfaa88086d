// The two ability records from an inquiry record, the model's features and
// the accessory, endorser and sensor state.
#include "ScannerAbility.h"

#include <cstring>
#include <strings.h>

#include "Scanner.h"
#include "ExportFrame.h"
#include "IoObject.h"
#include "QxExport.h"

namespace {

// One capability rule of the extended record: when the inquiry byte test
// (and the feature test) holds, `bits` are OR-ed into the field at `target`.
struct ExRule {
    enum Test : uint8_t { Always, AnySet, Equals };
    // How the byte test and the feature list combine; ByteOnly ignores the features.
    enum Join : uint8_t { ByteOnly, FeatureOrByte, FeatureAndByte };
    Test test;
    uint8_t byte;
    uint8_t mask;
    uint8_t value;  // Equals: (byte & mask) == value
    Join join;
    uint8_t features[5];  // any of them; 0 ends the list
    uint8_t target;       // offset in SCANNERABILITYEX
    uint32_t bits;
};

// For bits every model reports; RuleHolds returns before it looks at the inquiry.
constexpr ExRule Always(uint8_t target, uint32_t bits)
{
    return {ExRule::Always, 0, 0, 0, ExRule::ByteOnly, {}, target, bits};
}
constexpr ExRule Set(uint8_t byte, uint8_t mask, uint8_t target, uint32_t bits)
{
    return {ExRule::AnySet, byte, mask, 0, ExRule::ByteOnly, {}, target, bits};
}
// An Equals test against 0, so it holds when none of the mask bits is set.
constexpr ExRule Clear(uint8_t byte, uint8_t mask, uint8_t target, uint32_t bits)
{
    return {ExRule::Equals, byte, mask, 0, ExRule::ByteOnly, {}, target, bits};
}
constexpr ExRule Equal(uint8_t byte, uint8_t mask, uint8_t value, uint8_t target, uint32_t bits)
{
    return {ExRule::Equals, byte, mask, value, ExRule::ByteOnly, {}, target, bits};
}
// The same condition as IsYCCModel, which serves the basic record; a change to one list must be
// made in the other.
constexpr ExRule YCC(uint8_t target, uint32_t bits)
{
    return {ExRule::AnySet, 128, 0x40, 0, ExRule::FeatureOrByte, {7, 1, 2, 3, 4}, target, bits};
}
constexpr ExRule FeatureOrSet(uint8_t feature, uint8_t byte, uint8_t mask, uint8_t target, uint32_t bits)
{
    return {ExRule::AnySet, byte, mask, 0, ExRule::FeatureOrByte, {feature}, target, bits};
}
constexpr ExRule FeatureAndSet(uint8_t feature, uint8_t byte, uint8_t mask, uint8_t target, uint32_t bits)
{
    return {ExRule::AnySet, byte, mask, 0, ExRule::FeatureAndByte, {feature}, target, bits};
}

// Fields the rules write: four 32-bit words, two 16-bit words, two bytes.
enum : uint8_t { W68 = 68, W72 = 72, W98 = 98, W100 = 100, W114 = 114, W118 = 118, W133 = 133, B131 = 131,
                 B138 = 138 };

// In the order the device's capability bits are documented; ORs commute, so
// the copies that precede some of them run first.
const ExRule kExRules[] = {
    Always(W98, 0x80),
    Equal(36, 0x70, 0x10, W98, 0xC0),
    Equal(36, 0x70, 0x20, W98, 0xA0),
    Equal(36, 0x70, 0x50, W98, 0xA0),
    YCC(W98, 0x10),
    Clear(39, 0x80, W68, 5),
    Clear(39, 0x80, W72, 0x1000000),
    Clear(39, 0x40, W68, 0x100000),
    Set(39, 0x10, W114, 2),
    Set(39, 0x03, W114, 0x200),
    Set(50, 0x80, W68, 0x10000000),
    Set(50, 0x80, W72, 0x300000),
    Set(50, 0x40, W68, 0x800000),
    Set(50, 0x40, W72, 0x78000000),
    Set(50, 0x10, W114, 2),
    Set(50, 0x10, W72, 0x2000),
    Clear(50, 0x08, W68, 0x4C0000),
    Always(W68, 0x3000000),
    Set(50, 0x01, W68, 0x4000000),
    Set(51, 0x80, W68, 2),
    Set(51, 0x40, W68, 0x200),
    Set(51, 0x20, W68, 0x100),
    Set(51, 0x10, W68, 0x20000000),
    Set(51, 0x08, W68, 9),
    Set(51, 0x02, W114, 0x800),
    Set(51, 0x02, W118, 0x1000),
    Set(51, 0x01, W114, 8),
    Set(52, 0x80, W68, 0x10),
    Set(52, 0x40, W68, 0x80),
    Set(52, 0x08, W68, 0x2000),
    Set(52, 0x10, W68, 0x1000),
    Set(52, 0x10, W118, 1),
    Set(93, 0x08, W114, 0x20),
    Set(52, 0x02, W68, 0x4000),
    Set(52, 0x02, W118, 0x80000000),
    Set(52, 0x01, W118, 4),
    Set(52, 0x01, W114, 0x80),
    Set(93, 0x80, W114, 0x20),
    Set(93, 0x80, W118, 8),
    Set(93, 0x20, W68, 0x10),
    Equal(156, 0x0C, 0x0C, W114, 0x40000000),
    Equal(156, 0x0C, 0x0C, W118, 0x30),
    Set(93, 0x04, W114, 0x100),
    Set(93, 0x01, W114, 0x1000),
    Set(94, 0x40, W114, 0x10),
    Set(94, 0x20, W114, 0x2000),
    Set(94, 0x10, W114, 0x4000),
    Set(94, 0x08, W114, 0x8000),
    Set(94, 0x04, W118, 0x80),
    Always(W118, 0x80000),
    Set(157, 0x08, W118, 0x10000),
    Set(94, 0x02, W118, 0x100),
    Always(W68, 0x8000),
    Always(W118, 0x800),
    Set(95, 0x40, W118, 0x4000),
    Set(95, 0x20, W114, 0x20000),
    FeatureOrSet(14, 95, 0x04, W114, 0x40000),
    Always(W114, 0x80000),
    FeatureOrSet(12, 128, 0x80, W114, 0x1000000),
    YCC(W114, 0x800000),
    YCC(B131, 0x80),
    Set(128, 0x20, W114, 0x2000000),
    Set(128, 0x10, W114, 0x400000),
    Set(128, 0x01, W114, 0x4000000),
    Set(133, 0x80, W114, 0x8000000),
    Set(133, 0x40, W114, 0x10000000),
    Set(133, 0x20, W114, 0x20000000),
    Set(133, 0x04, W133, 1),
    Set(133, 0x02, W133, 2),
    Set(133, 0x01, W133, 8),
    Set(149, 0x80, W133, 0x10),
    Set(149, 0x40, W114, 0x100000),
    Set(149, 0x20, W114, 0x200000),
    Set(149, 0x10, W133, 0x40),
    Set(149, 0x08, W133, 0x80),
    Set(149, 0x04, W133, 0x200),
    Set(149, 0x02, W133, 0x400),
    Set(149, 0x01, W133, 0x800),
    Set(148, 0x80, W133, 4),
    Equal(154, 0xF0, 0x80, B138, 0x10),
    Equal(154, 0xF0, 0x90, B138, 0x20),
    Equal(154, 0x0F, 0x08, B138, 1),
    Equal(154, 0x0F, 0x09, B138, 2),
    Set(155, 0x02, W100, 0x100),
    Set(155, 0x01, W100, 0x200),
    Set(157, 0x01, W114, 0x80000000),
    Set(159, 0x80, W133, 0x20000),
    Clear(159, 0x40, W133, 0x40000),
    Set(159, 0x10, W133, 0x100000),
    Set(159, 0x04, W133, 0x200000),
    Set(159, 0x02, W133, 0x400000),
    Set(159, 0x01, W133, 0x800000),
    Clear(160, 0x10, W133, 0x8000000),
    Set(164, 0x40, W133, 0x20),
    Set(62, 0x64, W72, 8),
    Always(W68, 0x210000),
    FeatureAndSet(49, 96, 0x01, W114, 0x100000),
    FeatureAndSet(49, 96, 0x02, W114, 0x200000),
};

// Width in bytes of a rule's target. A new 16-bit or single-byte target needs its own case, or it
// would be read and rewritten as four bytes.
unsigned FieldWidth(uint8_t target)
{
    switch (target) {
    case W98:
    case W100:
        return 2;
    case B131:
    case B138:
        return 1;
    default:
        return 4;
    }
}

bool RuleHolds(const ExRule& rule, const QX_InquiryData& q, CScanner& model)
{
    if (rule.test == ExRule::Always)
        return true;
    const uint8_t b = q[rule.byte];
    // AnySet needs one of the mask bits, Equals the exact pattern: byte 0x5A under mask 0x70 gives
    // 0x50, so a rule with value 0x50 holds and one with 0x10 does not.
    const bool byteHolds =
        rule.test == ExRule::AnySet ? (b & rule.mask) != 0 : (b & rule.mask) == rule.value;
    bool feature = false;
    // Empty slots are 0 and are skipped; the model is not asked again once one feature is found.
    for (uint8_t f : rule.features)
        feature = feature || (f && model.GetFeature(f));
    switch (rule.join) {
    case ExRule::FeatureOrByte:
        return feature || byteHolds;
    case ExRule::FeatureAndByte:
        return feature && byteHolds;
    default:
        return byteHolds;
    }
}

// Little-endian fields of the packed records, by offset.
uint32_t GetField(const void* record, unsigned at, unsigned width)
{
    // Works byte by byte, so odd offsets such as 133 need no aligned access.
    const auto* p = static_cast<const uint8_t*>(record) + at;
    uint32_t v = 0;
    // Runs from the highest byte down: the bytes 34 12 with width 2 give 0x1234.
    for (unsigned i = width; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

void PutField(void* record, unsigned at, unsigned width, uint32_t value)
{
    auto* p = static_cast<uint8_t*>(record) + at;
    // Bits above the field's width are dropped.
    for (unsigned i = 0; i < width; ++i, value >>= 8)
        p[i] = static_cast<uint8_t>(value);
}

void OrField(void* record, unsigned at, unsigned width, uint32_t bits)
{
    PutField(record, at, width, GetField(record, at, width) | bits);
}

// `count` inquiry bytes from `from`, trailing spaces turned into zeros.
void CopyText(char* to, const QX_InquiryData& q, unsigned from, unsigned count, bool trim)
{
    // Exactly `count` bytes are written and no terminator is added; callers that need one set it
    // themselves.
    std::memcpy(to, &q.bData[from], count);
    // Walks back from the end and stops at the first other character, so "AB C  " loses its last
    // two spaces and keeps the inner one.
    for (unsigned i = count; trim && i-- > 0 && to[i] == ' ';)
        to[i] = 0;
}

// Any one of the features is enough; the inquiry bit counts only when the model has none of them.
bool IsYCCModel(CScanner& model, const QX_InquiryData& q)
{
    for (Device_Features f : {7u, 1u, 2u, 3u, 4u})
        if (model.GetFeature(f))
            return true;
    return (q[128] & 0x40) != 0;
}

uint16_t Resolution(const QX_InquiryData& q, unsigned word)
{
    // With bit 0x20 of byte 39 the resolution is the given inquiry word. Otherwise byte 38 counts
    // hundreds, so 6 means 600, whichever word was asked for.
    return (q[39] & 0x20) ? q.Word(word) : static_cast<uint16_t>(q[38] * 100);
}

// The ADF fields of either record.
struct ADFFields {
    // Wide enough for the extended record's flags; the basic record narrows the result back to a
    // byte.
    uint16_t flags;
    uint16_t width;
    uint16_t length;
    // Bits for dwFlags68 and dwFlags72 of the extended record. The basic record passes zeros and
    // ignores the result.
    uint32_t word68;
    uint32_t word72;
};

// Without the attached ADF a model with feature 46 reports only the ADF's
// kind; a device whose source byte names a feeder keeps its flags and sizes.
void ApplyADFRule(const QX_InquiryData& q, const AbilitySource& source, bool ex, ADFFields& f)
{
    const uint8_t methods = q[62];
    // All three must hold: feature 46, bit 0x80 of inquiry byte 93, and bit 0 of the accessory
    // state clear.
    if (source.model->GetFeature(46) && (q[93] & 0x80) && !(source.accessory & 1)) {
        f.flags = 0;
        // Either bit of 0xA0 is reported as 0x80, and bit 0x08 is kept: 0x28 becomes 0x88.
        if (methods & 0xA0)
            f.flags = 0x80;
        if (methods & 0x08)
            f.flags += 8;
        f.width = f.length = 0;
        f.word72 &= ~0x08u;
        f.word68 &= ~0x400u;
    }
    // Must follow the block above, because it can undo it. With 0x40 as the methods byte, the
    // flags were just set to 0; here they become 0x40 again and the sizes come back from the
    // inquiry.
    if (f.flags == 0 && (methods & (ex ? 0x60 : 0x40))) {
        f.flags = methods;
        f.width = q.Word(85);
        f.length = q.Word(87);
        f.word72 |= 0x08;
        // A length word of 0xFFFF is not an ordinary size here: it also sets bit 0x400, which the
        // block above may have cleared.
        if (q.Word(87) == 0xFFFF)
            f.word68 |= 0x400;
    }
}

// Copied with the size of bPatternList, so it must not be shorter than that field.
const uint8_t kPatternList[8] = {1, 2, 3, 4, 5, 0, 0, 0};

}  // namespace

// Collects the driver's current state in one place, so the conversions themselves depend only on
// their arguments. They dereference the model, so pScanner must be set by then.
AbilitySource CurrentAbilitySource()
{
    return {pScanner, bAccessoriyState[0], bEndorserStatus, EndorserInquiryData, bUltraSonicSensorCount};
}

void InquiryToScannerAbility(const QX_InquiryData* inquiry, tagScannerAbility* ability, const AbilitySource& source)
{
    const QX_InquiryData& q = *inquiry;
    tagScannerAbility& a = *ability;
    // Seven characters and a terminator, with trailing spaces left in place; the extended record
    // trims its texts.
    CopyText(a.szProduct, q, 16, 7, false);
    a.szProduct[7] = 0;
    CopyText(a.szRevision, q, 32, 3, false);
    a.szRevision[3] = 0;
    a.wBaseResolution = q.Word(89);
    a.wXResolution = Resolution(q, 44);
    a.wYResolution = Resolution(q, 46);
    a.bOptions = (q[60] & 0x40) ? 0x89 : 0x88;
    a.bLevel = 1;
    const uint8_t colour = q[36] & 0x70;
    // Example: colour bits 0x10 on a YCC model give 0x80 + 0x40 + 0x10 = 0xD0. The rules on W98
    // build the same values for the extended record, so both places must agree.
    a.bImageKinds = static_cast<uint8_t>(0x80 + (colour == 0x10 ? 0x40 : colour == 0x20 || colour == 0x50 ? 0x20 : 0) +
                                         (IsYCCModel(*source.model, q) ? 0x10 : 0));
    a.bADFFlags = q[62];
    a.wMainWidth = q.Word(81);
    a.wMainLength = q.Word(83);
    a.wADFWidth = q.Word(85);
    a.wADFLength = q.Word(87);
    a.bHalftonePatterns = q[63];
    a.bFlags32 = a.bFlags33 = (q[50] & 0x08) ? 0 : 1;
    a.wValue77 = q.Word(77);
    a.wValue79 = q.Word(79);
    // The two zeros stand for the flag words of the extended record, whose bits are not used here.
    ADFFields f = {a.bADFFlags, a.wADFWidth, a.wADFLength, 0, 0};
    ApplyADFRule(q, source, false, f);
    a.bADFFlags = static_cast<uint8_t>(f.flags);
    a.wADFWidth = f.width;
    a.wADFLength = f.length;
}

// The rules and the counts are OR-ed in, so the caller must pass a zeroed record, as
// LogicalAbility does; bits left from an earlier use would survive. Direct copies come first, then
// the rules, then the corrections that may take bits away again.
void InquiryToScannerAbilityEx(const QX_InquiryData* inquiry, SCANNERABILITYEX* ability,
                               const AbilitySource& source)
{
    const QX_InquiryData& q = *inquiry;
    SCANNERABILITYEX& a = *ability;
    CScanner& model = *source.model;
    CopyText(a.szVendor, q, 8, 7, true);
    a.szVendor[7] = 0;
    CopyText(a.szProduct, q, 16, 16, true);
    CopyText(a.szRevision, q, 32, 4, true);

    // The copies and fixed lists.
    a.dwFlags72 = 0x82418BF7;
    a.bInquiry129 = q[129];
    // Clears the low four bits: 0x5A becomes 0x50.
    if (model.GetFeature(66) && (q[129] & 0x08))
        a.bInquiry129 = q[129] & 0xF0;
    // Inquiry bytes in the order of the record's entries, which differs from their order in the
    // inquiry. A model with feature 29 takes the fixed list instead.
    static const uint8_t kPixelUnitBytes[6] = {57, 55, 54, 58, 59, 56};
    static const uint8_t kOwnPixelUnits[6] = {8, 1, 1, 8, 8, 2};
    for (unsigned i = 0; i < 6; ++i)
        a.bPixelUnits[i] = model.GetFeature(29) ? kOwnPixelUnits[i] : q[kPixelUnitBytes[i]];
    // Overrides entries set by the loop above, so it must come after it. Feature 31 wins over 39.
    if (model.GetFeature(31))
        a.bPixelUnits[3] = a.bPixelUnits[4] = 8;
    else if (model.GetFeature(39))
        a.bPixelUnits[4] = 8;
    a.bInquiry60 = q[60];
    a.bInquiry61 = q[61];
    a.wADFFlags = q[62];
    a.bHalftonePatterns = q[63];
    a.bHalftonePattern = q[64];
    std::memcpy(a.bPatternList, &q.bData[65], sizeof a.bPatternList);
    // The first match wins, so the order of the features matters for a model with several of them.
    // Features 31, 57 and 58 replace list, count and default; feature 39 and the test of byte 91
    // change only bHalftonePattern and keep the device's list and count.
    if (model.GetFeature(31)) {
        std::memcpy(a.bPatternList, kPatternList, sizeof a.bPatternList);
        a.bHalftonePatterns = 5;
        a.bHalftonePattern = 1;
    } else if (model.GetFeature(57)) {
        std::memset(a.bPatternList, 0, sizeof a.bPatternList);
        a.bHalftonePatterns = 0;
        a.bHalftonePattern = 1;
    } else if (model.GetFeature(58)) {
        std::memcpy(a.bPatternList, kPatternList, sizeof a.bPatternList);
        a.bHalftonePatterns = 5;
        a.bHalftonePattern = 0;
    } else if (model.GetFeature(39)) {
        a.bHalftonePattern = 1;
    } else if (q[91] == 7 || q[91] == 8) {
        a.bHalftonePattern = 0;
    }
    a.wValue75 = q.Word(75);
    a.wMainWidth = q.Word(81);
    a.wMainLength = q.Word(83);
    a.wADFWidth = q.Word(85);
    a.wADFLength = q.Word(87);
    a.wBaseResolution = q.Word(89);
    // Inquiry words 40, 42, 44 and 46; the basic record uses only the last two. Without bit 0x20
    // of byte 39 all four entries are equal.
    for (unsigned i = 0; i < 4; ++i)
        a.wResolution[i] = Resolution(q, 40 + 2 * i);
    a.wValue77 = q.Word(77);
    a.wValue79 = q.Word(79);
    a.bInquiry92 = q[92];
    a.bUltraSonicSensorCount = source.sensorCount;

    // Runs after the copies, because a later plain assignment to a target field would lose the
    // rule's bits.
    for (const ExRule& rule : kExRules)
        if (RuleHolds(rule, q, model))
            OrField(&a, rule.target, FieldWidth(rule.target), rule.bits);
    // The endorser's own inquiry can add the two bits that the rules otherwise take from the
    // scanner's byte 149. It counts only when the status is exactly 1 and the record is there.
    if (source.endorserStatus == 1 && source.endorserInquiry) {
        if (source.endorserInquiry[42] & 0x10)
            a.dwFlags133 |= 0x200;
        if (source.endorserInquiry[42] & 0x20)
            a.dwFlags133 |= 0x800;
    }
    // Each half of byte 153 has a valid bit and a three-bit count stored less one, the upper one
    // in units of eight. For 0xAB the upper half gives (2 + 1) * 8 = 24 and the lower 3 + 1 = 4,
    // together 28.
    if (q[153] & 0x80)
        a.bCounts |= static_cast<uint8_t>((((q[153] >> 4) & 7) + 1) * 8);
    if (q[153] & 0x08)
        a.bCounts |= static_cast<uint8_t>((q[153] & 7) + 1);
    // Set before the ADF rule, which clears it again when the ADF is not attached.
    if (q.Word(87) == 0xFFFF)
        a.dwFlags68 |= 0x400;

    // Taken after the rules have run, so the ADF rule sees and can clear the bits they set in both
    // flag words.
    ADFFields f = {a.wADFFlags, a.wADFWidth, a.wADFLength, a.dwFlags68, a.dwFlags72};
    ApplyADFRule(q, source, true, f);
    a.wADFFlags = f.flags;
    a.wADFWidth = f.width;
    a.wADFLength = f.length;
    a.dwFlags68 = f.word68;
    a.dwFlags72 = f.word72;
}

void InquiryToScannerAbility(QX_InquiryData* inquiry, tagScannerAbility* ability)
{
    InquiryToScannerAbility(inquiry, ability, CurrentAbilitySource());
}

void InquiryToScannerAbilityEx(QX_InquiryData* inquiry, SCANNERABILITYEX* ability)
{
    InquiryToScannerAbilityEx(inquiry, ability, CurrentAbilitySource());
}

void ApplyFormalName(tagScannerAbility* ability, CScanner& model, const NVMDATA& nvm)
{
    // Without a stored name, or with feature 40, the product text from the inquiry stays.
    if (model.GetFeature(40) || !nvm.FormalName[0])
        return;
    // Cleared first, so a shorter name leaves no tail of the inquiry text behind.
    std::memset(ability->szProduct, 0, sizeof ability->szProduct);
    // The name is cut at the field size; one that fills the field has no terminator.
    std::memcpy(ability->szProduct, nvm.FormalName, strnlen(nvm.FormalName, sizeof ability->szProduct));
}

void ApplyFormalName(SCANNERABILITYEX* ability, CScanner& model, const NVMDATA& nvm)
{
    if (model.GetFeature(40) || !nvm.FormalName[0])
        return;
    std::memset(ability->szProduct, 0, sizeof ability->szProduct);
    // The length is bounded by the source here, so this szProduct must be at least as large as
    // FormalName.
    std::memcpy(ability->szProduct, nvm.FormalName, strnlen(nvm.FormalName, sizeof nvm.FormalName));
}

void ApplyInterfaceTexts(SCANNERABILITYEX* ability, CScanner& model, const char* bus, const char* port)
{
    std::memset(ability->szInterface, 0, sizeof ability->szInterface);
    std::memset(ability->szPort, 0, sizeof ability->szPort);
    // The prefix is compared without regard to case, so a bus text such as "usb2" gives plain
    // "USB" in both fields and the port text is not used.
    if (model.GetFeature(36) && strncasecmp(bus, "usb", 3) == 0) {
        std::memcpy(ability->szInterface, "USB", 3);
        std::memcpy(ability->szPort, "USB", 3);
        return;
    }
    // Both texts are cut at their fields and have no terminator when they fill them.
    std::memcpy(ability->szInterface, bus, strnlen(bus, sizeof ability->szInterface));
    std::memcpy(ability->szPort, port, strnlen(port, sizeof ability->szPort));
}

namespace {

constexpr uint32_t kInquirySize = 165;

// The inquiry record of `unit`: the kept one for unit 0, else the device's.
bool UnitInquiry(QX_InquiryData* buffer, uint8_t unit)
{
    // The lock covers the copy of the kept record as well as the device query, and once taken it
    // is released whether the query succeeds or not.
    if (!pIo->IoLockStart())
        return false;
    bool ok = true;
    if (unit == 0)
        std::memcpy(buffer->bData, InquiryData.bData, kInquirySize);
    else
        ok = pIo->Inquiry(buffer->bData, kInquirySize, unit);
    pIo->IoLockEnd();
    return ok;
}

// These overloads let LogicalAbility serve both record types; the basic record gets no interface
// texts, so its ApplyTexts is empty.
void Convert(QX_InquiryData* inquiry, tagScannerAbility* ability) { InquiryToScannerAbility(inquiry, ability); }
void Convert(QX_InquiryData* inquiry, SCANNERABILITYEX* ability) { InquiryToScannerAbilityEx(inquiry, ability); }
void ApplyTexts(tagScannerAbility*) {}
void ApplyTexts(SCANNERABILITYEX* ability) { ApplyInterfaceTexts(ability, *pScanner, pIo->szBus, pIo->szPort); }

// Either record of `unit`, zeroed on failure.
template <class Record>
uint8_t LogicalAbility(Record* ability, uint8_t unit)
{
    CheckExportArgument(ability);
    // Gives the zeroed record that the OR-ed rules need, and is also what the caller sees when the
    // inquiry fails.
    std::memset(ability, 0, sizeof *ability);
    QX_InquiryData buffer = {};
    if (!UnitInquiry(&buffer, unit))
        return 0;
    Convert(&buffer, ability);
    // Must follow Convert, which writes the inquiry's product text and would overwrite the stored
    // name.
    ApplyFormalName(ability, *pScanner, NvmScanner);
    ApplyTexts(ability);
    return 1;
}

}  // namespace

QXAPI uint8_t GetLogicalScannerAbility(tagScannerAbility* ability, uint8_t unit)
{
    return RunExport("=> GetLogicalScannerAbility", "<= GetLogicalScannerAbility ret=%d", kExportDevice,
                     [&] { return LogicalAbility(ability, unit); });
}

// Unit 0 is answered from the kept inquiry record, without a new inquiry to the device.
QXAPI uint8_t GetScannerAbility(tagScannerAbility* ability) { return GetLogicalScannerAbility(ability, 0); }

QXAPI uint8_t GetLogicalScannerAbilityEx(SCANNERABILITYEX* ability, uint8_t unit)
{
    return RunExport("=> GetLogicalScannerAbilityEx", "<= GetLogicalScannerAbilityEx ret=%d", kExportDevice,
                     [&] { return LogicalAbility(ability, unit); });
}

QXAPI uint8_t GetScannerAbilityEx(SCANNERABILITYEX* ability) { return GetLogicalScannerAbilityEx(ability, 0); }
