// Page start and page end over hand-fed final pipes: what is read up to the
// release, the codes kept, the rear page of a two-sided sheet, the duplex
// multi-feed styles, the two-pipe duplex flows, cancel drains and page limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriverStatus.h"
#include "ExtPipe.h"
#include "JobWorkers.h"
#include "PageEnd.h"
#include "Rig.h"

namespace {

using rig::Rig;

// One packet as a worker writes it into a final pipe.
struct Pk {
    uint32_t type;
    uint32_t size = 0;
    int32_t status = 0;
    int32_t message = 0;
    uint8_t paper = 1;
    uint8_t finished = 0;
};
// Braces fill Pk in member order, so the message lands in the fourth member and the status stays
// 0.
Pk D(uint32_t size, int32_t message = 0) { return {kPacketImageData, size, 0, message}; }
// A status travels as an image data packet without payload, so page end must look at the code even
// when there are no bytes to skip.
Pk S(int32_t status) { return {kPacketImageData, 0, status}; }
const Pk E3{kPacketEndOfPage};
// Only the payload's size counts here: Put fills the body with 0x5A bytes, so no case may depend
// on what the information says.
const Pk Info{kPacketImageInformation, sizeof(ImageInformationPayload)};
Pk R(uint8_t paper, int32_t status = 0, int32_t message = 0) { return {kPacketReleaseUnit, 0, status, message, paper}; }
// RF marks the job as finished and by default says no paper is left, as after a last sheet. RF(1)
// is the odd pairing, a finished job with paper still in the feeder.
Pk RF(uint8_t paper = 0, int32_t status = 0, int32_t message = 0)
{
    return {kPacketReleaseUnit, 0, status, message, paper, 1};
}

// Prepare turns each value into the item's flags. The three special two-sided flows set blTwoSided
// plus a flag of their own, kTwoSided sets blTwoSided alone, and kSimplex sets none.
enum Flow { kSimplex, kTwoSided, kBothInOne, kEOFDuplex, kHarlune, kEOFSimplex, kContinuous };

// The table fills the members up to heldStatus by position and names only those of expect. A new
// member therefore belongs after the existing ones, or each row's later values shift by one.
struct PageEndCase {
    const char* name;
    Flow flow;
    std::vector<Pk> front, rear;
    // These bytes have no packet header. The rows that use them give the front pipe a data packet
    // of the same size, so D(40) goes with 40 bare bytes.
    uint32_t rearBare = 0;  // bare image bytes in the rear pipe
    bool rearTurn = false;  // the page that ends is a rear page
    bool cancel = false;
    uint32_t style = 0;     // duplex multi-feed style
    uint32_t jobPages = 0;
    // Stored as dwPagesStarted, with dwSidesEnded one lower: 3 means two sides have ended and the
    // third is the one being ended.
    uint32_t pages = 1;     // scan calls started
    bool alive = true;
    int32_t heldStatus = 0;  // what the read-out stored before
    // The defaults describe an ordinary page end: success, still in the job, no codes and both
    // pipes empty. An expect of {} therefore still checks that everything was read.
    struct {
        bool ok = true;
        bool inJob = true;
        int32_t status = 0, message = 0;
        bool reports = false;
        bool rearTurn = false;
        // Compared only when rearTurn is expected. In the same way forwardIsMessage is compared
        // only when forward is expected, so a row that leaves them out there makes no claim.
        uint8_t rearPaper = 0;
        bool forward = false, forwardIsMessage = false;
        bool alive = true;
        // Counted in pipe bytes, with 28 for each packet header. A D(64) left for the next page is
        // 28 + 64 = 92.
        long long frontLeft = 0, rearLeft = 0;
    } expect;
};

class PageEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Prepare locks this section to set the cancel flag, so it has to exist before a test body
        // runs.
        CreateQxCriticalSection(&item().CancelSection);
        // A gray front-feeder job is the base for each flow. Prepare then overwrites the flow
        // flags directly on the item, without starting a new job.
        r.Job(rig::Params(kScanGray, 8, 64, kMethodFeederFront));
    }
    void TearDown() override { DestroyQxCriticalSection(&item().CancelSection); }
    CScannerManagerScannerItem& item() { return r.item; }

    // Writes the header and payload in one call, as a worker does. Both size fields hold the same
    // number, so no packet here carries padding.
    static void Put(CExtPipe& pipe, const Pk& p)
    {
        ImagePacketHeader h = {};
        h.type = p.type;
        h.dwSize = h.dwEffectiveSize = p.size;
        h.lStatusLong = p.status;
        h.lMessageStatusLong = p.message;
        h.bADFStatus = p.paper;
        h.blJobFinished = p.finished;
        std::vector<uint8_t> payload(p.size, 0x5A);
        workerpacket::Write(&pipe, h, payload.data(), p.size);
    }

    // The item as the job start and the page's scan call leave it.
    void Prepare(const PageEndCase& c)
    {
        CScannerManagerScannerItem& it = item();
        it.pFrontReadPipe = &front;
        it.pRearReadPipe = &rear;
        it.dwInJob = 1;
        it.blJobAlive = c.alive;
        // Covers the four flows that deliver two sides of a sheet. The lines below add the flag
        // that tells three of them apart.
        it.blTwoSided = c.flow == kTwoSided || c.flow == kBothInOne || c.flow == kEOFDuplex || c.flow == kHarlune;
        it.blBothSidesInOneCall = c.flow == kBothInOne;
        it.blEOFDuplex = c.flow == kEOFDuplex;
        it.blHarluneDuplex = c.flow == kHarlune;
        it.blEOFSeen = c.flow == kEOFSimplex;
        it.blContinuous = c.flow == kContinuous;
        it.bMediaStatus = 1;
        it.bRearMediaStatus = 1;
        // The item is reused from row to row, so a multi-feed forwarded by an earlier row would
        // otherwise still be pending here.
        it.blFinalPacketRead = 0;
        it.blRearForward = it.blRearForwardIsMessage = 0;
        r.scanner->SetDuplexMultiFeedStyle(static_cast<DeviceDuplexMultiFeedStyle>(c.style));
        SCANPARAMETER_UNION ap;
        // The parameters are read, changed in JobPages alone and written back, so the rest of what
        // the job was set up with stays.
        r.scanner->GetAPScanParameter(&ap);
        ap.JobPages = c.jobPages;
        r.scanner->SetAPScanParameter(&ap);
        // The counts, the rear turn and the held status are stored after this call, so EndPage
        // sees the row's values whatever the page start writes to those fields.
        StartPage(&it);
        it.dwPagesStarted = c.pages;
        it.dwSidesEnded = c.pages - 1;
        it.blRearPageTurn = c.rearTurn;
        it.lLastStatus = c.heldStatus;
        // The cancel flag belongs to CancelSection, which the guard holds until Prepare returns.
        // EndPage is therefore called with the section free.
        QxSectionGuard guard(&it.CancelSection);
        it.blCancel = c.cancel;
    }

    Rig r{new CScanner};
    CExtPipe front{2, 1LL << 30, 1LL << 20, 16LL << 20};
    CExtPipe rear{2, 1LL << 30, 1LL << 20, 16LL << 20};
};

// Each row empties and refills the pipes, lets Prepare set up the item, calls EndPage once and
// compares the item's fields and the bytes left over.
TEST_F(PageEnd, Table)
{
    const int32_t MF = QX_MULTI_FEED;
    // For a multi-feed status on a two-sided front, style 0 fails the call and ends the job. Style
    // 1 keeps the status but succeeds and forwards the code to the rear page. Style 2 turns it
    // into a reported message and forwards it too. A multi-feed message never ends the job: style
    // 0 only reports it, style 1 only forwards it as a message, and style 2 does both.
    const PageEndCase cases[] = {
        {"simplex rest of page", kSimplex, {D(100), Info, E3, R(1), D(64)}, {}, 0, false, false, 0, 0, 1, true, 0,
         {.frontLeft = 28 + 64}},
        {"simplex multi-feed message, paper follows", kSimplex, {E3, R(1, 0, MF)}, {}, 0, false, false, 0, 0, 1,
         true, 0, {.message = MF, .reports = true}},
        {"simplex message in data", kSimplex, {D(8, QX_SKEW), E3, R(1)}, {}, 0, false, false, 0, 0, 1, true, 0,
         {.message = QX_SKEW}},
        {"simplex last sheet", kSimplex, {E3, RF(0)}, {}, 0, false, false, 0, 0, 1, true, 0,
         {.inJob = false, .alive = false}},
        {"simplex status", kSimplex, {S(QX_PAPER_JAM), E3, RF(0)}, {}, 0, false, false, 0, 0, 1, true, 0,
         {.ok = false, .inJob = false, .status = QX_PAPER_JAM, .alive = false}},
        {"release status", kSimplex, {E3, RF(0, QX_SKEW)}, {}, 0, false, false, 0, 0, 1, true, 0,
         {.ok = false, .inJob = false, .status = QX_SKEW, .alive = false}},
        {"page limit with paper", kSimplex, {E3, R(1)}, {}, 0, false, false, 0, 2, 2, true, 0,
         {.inJob = false}},
        {"finished with paper", kSimplex, {E3, RF(1)}, {}, 0, false, false, 0, 0, 1, true, 0,
         {.inJob = false, .alive = false}},
        {"cancel reads to the job's end", kSimplex, {E3, R(1), S(QX_READ_ABORT), E3, RF(0)}, {}, 0, false, true, 0,
         0, 1, true, 0, {.ok = false, .inJob = false, .status = QX_READ_ABORT, .alive = false}},
        {"threads gone: nothing read", kSimplex, {D(10)}, {}, 0, false, false, 0, 0, 1, false, 0,
         {.inJob = false, .alive = false, .frontLeft = 28 + 10}},
        {"two-sided front", kTwoSided, {D(40), E3, R(1)}, {}, 40, false, false, 0, 0, 1, true, 0,
         {.rearTurn = true, .rearPaper = 1, .rearLeft = 40}},
        {"two-sided front, last sheet", kTwoSided, {E3, RF(0)}, {}, 0, false, false, 0, 0, 1, true, 0,
         {.rearTurn = true, .alive = false}},
        {"multi-feed status, style 0", kTwoSided, {E3, RF(0, MF)}, {}, 0, false, false, 0, 0, 1, true, 0,
         {.ok = false, .inJob = false, .status = MF, .alive = false}},
        {"multi-feed status, style 1", kTwoSided, {E3, RF(1, MF)}, {}, 0, false, false, 1, 0, 1, true, 0,
         {.status = MF, .rearTurn = true, .rearPaper = 1, .forward = true, .alive = false}},
        {"multi-feed status, style 2", kTwoSided, {E3, RF(1, MF)}, {}, 0, false, false, 2, 0, 1, true, 0,
         {.message = MF, .reports = true, .rearTurn = true, .rearPaper = 1, .forward = true}},
        {"multi-feed held by the read-out, style 2", kTwoSided, {E3, RF(1)}, {}, 0, false, false, 2, 0, 1, true, MF,
         {.message = MF, .reports = true, .rearTurn = true, .rearPaper = 1, .forward = true}},
        {"multi-feed message, style 0", kTwoSided, {E3, R(1, 0, MF)}, {}, 0, false, false, 0, 0, 1, true, 0,
         {.message = MF, .reports = true, .rearTurn = true, .rearPaper = 1}},
        {"multi-feed message, style 1", kTwoSided, {E3, R(1, 0, MF)}, {}, 0, false, false, 1, 0, 1, true, 0,
         {.message = MF, .rearTurn = true, .rearPaper = 1, .forward = true, .forwardIsMessage = true}},
        {"multi-feed message, style 2", kTwoSided, {E3, R(1, 0, MF)}, {}, 0, false, false, 2, 0, 1, true, 0,
         {.message = MF, .reports = true, .rearTurn = true, .rearPaper = 1, .forward = true,
          .forwardIsMessage = true}},
        {"two-sided other status", kTwoSided, {E3, RF(0, QX_PAPER_JAM)}, {}, 0, false, false, 2, 0, 1, true, 0,
         {.ok = false, .inJob = false, .status = QX_PAPER_JAM, .alive = false}},
        {"two-sided cancel skips rear data too", kTwoSided, {D(30), E3, R(1), S(QX_READ_ABORT), E3, RF(0)}, {}, 30,
         false, true, 0, 0, 1, true, 0, {.ok = false, .inJob = false, .status = QX_READ_ABORT, .alive = false}},
        {"both sides in one call", kBothInOne, {D(30), Info, E3, R(1)}, {}, 30, false, false, 0, 0, 1, true, 0, {}},
        {"rear page, paper follows", kTwoSided, {}, {}, 0, true, false, 0, 0, 2, true, 0, {}},
        {"rear page, cancelled with paper", kTwoSided, {D(20), E3, R(1), S(QX_READ_ABORT), E3, RF(0)}, {}, 20, true,
         true, 0, 0, 2, true, 0, {.inJob = false, .alive = false}},
        {"rear page limit", kTwoSided, {}, {}, 0, true, false, 0, 4, 4, true, 0, {.inJob = false}},
        {"continuous reads nothing", kContinuous, {D(10)}, {}, 0, false, false, 0, 0, 1, true, 0,
         {.frontLeft = 28 + 10}},
        {"EOF simplex counts sides", kEOFSimplex, {E3, R(1)}, {}, 0, false, false, 0, 3, 3, true, 0,
         {.inJob = false}},
        {"EOF duplex front", kEOFDuplex, {E3, R(1)}, {E3, R(1)}, 0, false, false, 0, 0, 1, true, 0,
         {.rearTurn = true, .rearPaper = 1, .rearLeft = 2 * 28}},
        {"EOF duplex front error clears the rear", kEOFDuplex, {E3, RF(0, QX_PAPER_JAM)}, {D(50), E3, RF(0)}, 0,
         false, false, 0, 0, 1, true, 0, {.ok = false, .inJob = false, .status = QX_PAPER_JAM, .alive = false}},
        {"EOF duplex front multi-feed keeps the rear", kEOFDuplex, {E3, RF(1, MF)}, {D(50), E3, RF(1)}, 0, false,
         false, 1, 0, 1, true, 0,
         {.message = MF, .rearTurn = true, .rearPaper = 1, .forward = true, .rearLeft = 3 * 28 + 50}},
        {"Harlune rear page reads its pipe", kHarlune, {}, {D(10), E3, R(1)}, 0, true, false, 0, 0, 2, true, 0, {}},
        {"Harlune rear page, last sheet", kHarlune, {}, {E3, RF(0)}, 0, true, false, 0, 0, 2, true, 0,
         {.inJob = false, .alive = false}},
        {"Harlune rear cancelled with paper clears the front", kHarlune, {D(5), E3, RF(0)},
         {S(QX_READ_ABORT), E3, RF(1)}, 0, true, true, 0, 0, 2, true, 0,
         {.ok = false, .inJob = false, .status = QX_READ_ABORT, .alive = false}},
    };
    for (const PageEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Some rows leave bytes behind on purpose, such as the 92 of the first one. They must go
        // before the next row writes its packets, or that row would read them first.
        for (CExtPipe* pipe : {&front, &rear})
            if (pipe->DataSize() > 0)
                pipe->Read(static_cast<unsigned>(pipe->DataSize()), nullptr);
        for (const Pk& p : c.front)
            Put(front, p);
        for (const Pk& p : c.rear)
            Put(rear, p);
        if (c.rearBare) {
            std::vector<uint8_t> bare(c.rearBare, 0x33);
            rear.Write(c.rearBare, bare.data());
        }
        // Prepare does not touch these two fields, so a message row would pass its code and report
        // flag on to the next row. lLastStatus needs no reset here because Prepare stores
        // heldStatus in it.
        item().lLastMessageStatus = 0;
        item().blStopScanReportsMessage = 0;
        Prepare(c);
        CScannerManagerScannerItem& it = item();
        // A false return comes with a stored status in the table. The reverse does not hold:
        // multi-feed style 1 stores the status and still returns true, because the rear page is
        // yet to be delivered.
        EXPECT_EQ(EndPage(&it), c.expect.ok);
        // The job can end without an error. With JobPages 2 and two pages started, dwInJob drops
        // to 0 although the release says paper follows and the threads are still alive.
        EXPECT_EQ(it.dwInJob != 0, c.expect.inJob);
        EXPECT_EQ(it.lLastStatus, c.expect.status);
        // A message code is kept apart from the status and leaves the return value true. It can
        // come from a data packet as well as from the release, as the QX_SKEW row shows.
        EXPECT_EQ(it.lLastMessageStatus, c.expect.message);
        EXPECT_EQ(it.blStopScanReportsMessage != 0, c.expect.reports);
        EXPECT_EQ(it.blRearPageTurn != 0, c.expect.rearTurn);
        // The paper state and the forwarded code belong to the coming rear page, so they are
        // compared only where one is expected.
        if (c.expect.rearTurn) {
            EXPECT_EQ(it.bRearMediaStatus, c.expect.rearPaper);
            EXPECT_EQ(it.blRearForward != 0, c.expect.forward);
            if (c.expect.forward) {
                EXPECT_EQ(it.blRearForwardIsMessage != 0, c.expect.forwardIsMessage);
            }
        }
        // A finished release usually clears this, but the flag stays set while a forwarded
        // multi-feed waits for the rear page in style 2 or in the EOF duplex flow. A page limit
        // alone does not clear it.
        EXPECT_EQ(it.blJobAlive != 0, c.expect.alive);
        // Checks that reading stops exactly at the release. After D(100), Info, E3 and R(1) only
        // the next page's packet may remain, while a cancel reads on to the release that finishes
        // the job.
        EXPECT_EQ(front.DataSize(), c.expect.frontLeft);
        // In the EOF duplex flow the rear pipe has packets of its own. After a front multi-feed
        // they must all remain, 3 * 28 + 50 = 134 bytes, but after a paper jam they are cleared
        // with the front's.
        EXPECT_EQ(rear.DataSize(), c.expect.rearLeft);
    }
}

}  // namespace

namespace {

// Style 2: the front stop reports the multi-feed as a message, the rear page
// is still delivered and its end reports the status and ends the job. With
// stop and eject the front page end releases the unit itself.
TEST_F(PageEnd, MultiFeedMarksBothSides)
{
    // The round without eject runs first, so no release can be in the transcript before the round
    // that expects one.
    for (bool eject : {false, true}) {
        SCOPED_TRACE(eject);
        SCANPARAMETER_UNION ap;
        r.scanner->GetAPScanParameter(&ap);
        ap.ExtParam0 = eject ? 0x10 : 0;
        // Starting the job again with the changed parameters has to come before Prepare, which
        // reads them back and alters only the page limit.
        r.Job(ap);
        // The 2 after the two flags is the multi-feed style. The empty expect is not compared; the
        // checks below take its place.
        PageEndCase c{"front", kTwoSided, {D(16), E3, RF(1, QX_MULTI_FEED)}, {}, 16, false, false, 2, 0, 1, true, 0, {}};
        Put(front, c.front[0]);
        Put(front, c.front[1]);
        Put(front, c.front[2]);
        std::vector<uint8_t> bare(16, 0x33);
        rear.Write(16, bare.data());
        Prepare(c);
        CScannerManagerScannerItem& it = item();
        // Cleared so that a set flag afterwards can only come from this page end.
        it.blUnitReleased = 0;
        EXPECT_TRUE(EndPage(&it));
        // The release carried QX_MULTI_FEED as its status. Style 2 moves it to the message field,
        // which is why the status is 0 and the call succeeds.
        EXPECT_EQ(it.lLastStatus, 0);
        EXPECT_EQ(it.lLastMessageStatus, QX_MULTI_FEED);
        EXPECT_TRUE(it.blStopScanReportsMessage);
        EXPECT_TRUE(it.dwInJob);
        EXPECT_EQ(it.blUnitReleased != 0, eject);
        size_t releases = 0;
        // A command block counts as a unit release when its first byte is 0xE7 and byte 11 is 2.
        // Each match adds one, so a second release would fail the check as well.
        for (const scansim::Record& rec : r.dev.transcript())
            releases += rec.block[0] == 0xE7 && rec.block[11] == 2;
        EXPECT_EQ(releases, eject ? 1u : 0u);

        // The rear page of the sheet.
        StartPage(&it);
        EXPECT_EQ(it.dwReadStage, 4u);
        // No scan call runs in this test, so the page it would have counted is counted by hand.
        ++it.dwPagesStarted;
        it.blStopScanReportsMessage = 0;
        // The forwarded multi-feed now comes out as this page's own status, so the call fails and
        // the job ends, although the same code was only a message on the front.
        EXPECT_FALSE(EndPage(&it));
        EXPECT_EQ(it.lLastStatus, QX_MULTI_FEED);
        EXPECT_FALSE(it.dwInJob);
        EXPECT_FALSE(it.blRearPageTurn);
        // Drops what is left of the bare rear bytes before the next round writes its own 16.
        rear.Read(static_cast<unsigned>(rear.DataSize()), nullptr);
    }
}

// A MICR packet before the release fills the item's record; the page end
// tells a reading I/O thread which page the caller ended.
TEST_F(PageEnd, MicrRecordAndStopAtPage)
{
    // Three pages started is the number dwStopAtPage must show below.
    PageEndCase c{"micr", kSimplex, {}, {}, 0, false, false, 0, 0, 3, true, 0, {}};
    ImagePacketHeader h = {};
    h.type = kPacketMicrData;
    h.dwSize = 104;
    std::vector<uint8_t> record(104);
    // The bytes run from 1 to 104, so a shifted or shortened copy shows up. Put could not do this
    // because it fills a payload with a single value.
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i + 1);
    workerpacket::Write(&front, h, record.data(), 104);
    Put(front, E3);
    Put(front, R(1));
    Prepare(c);
    EXPECT_TRUE(EndPage(&item()));
    EXPECT_EQ(std::vector<uint8_t>(item().MICRRecord, item().MICRRecord + 104), record);
    EXPECT_EQ(item().dwStopAtPage, 3u);
    EXPECT_EQ(front.DataSize(), 0);
    // Reading the packets away must also take the page off the pipe's count; an empty pipe with a
    // page still counted would be wrong.
    EXPECT_EQ(front.PageCount(), 0u);
}

}  // namespace
