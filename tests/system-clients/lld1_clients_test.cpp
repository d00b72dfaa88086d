// Real SANE clients, scanimage and python3-sane, over the lld1 backend,
// liblld1.so and real libusb against the emulated generation-1 scanner: short
// sheets, refused windows, calls out of turn, option details, cancels from a
// second thread and from SIGINT.
#include "ClientPages.h"

namespace {

// The clients run in processes of their own: this one leaves the scanner to
// them.
class Clients : public SystemTest {
protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (!bus) return;
    dev->clearFaults();
    dev->setScanSetup({});
  }
};

TEST_F(Clients, ShortSheetsComeAtTheirAnnouncedSize) { shortSheets(dev); }

TEST_F(Clients, RefusedWindowsAreInvalidAndTheHandleScansAfter) { refusedWindows(dev); }

TEST_F(Clients, AReadWithNoPageRunningEndsCancelledAtOnce) { readsWithoutAPage(dev); }

TEST_F(Clients, AStartWhileAPageIsReadIsBusyAndKeepsThePage) { startWhileReading(dev); }

TEST_F(Clients, AHandleLeftOpenAtExitEndsAndTheScannerOpensAgain) { reopenAfterExit(dev); }

TEST_F(Clients, AModeChangeReloadsTheParametersAndTheLowestResolutionIsTaken) { optionDetails(); }

TEST_F(Clients, ACancelFromASecondThreadEndsOnlyItsPage) { cancelsFromASecondThread(dev, 30); }

TEST_F(Clients, OneSigintStopsScanimageAndTheNextRunGetsTheRest) { interruptedBatch(dev); }

TEST_F(Clients, ACancelAtThePagesLastReadEndsThatReadCancelled) {
  cancelAtThePagesEnd(dev, CancelAt::LastRead, {});
}

TEST_F(Clients, ACancelAfterThePagesEndEndsTheJobAndTheNextStartBeginsANewOne) {
  cancelAtThePagesEnd(dev, CancelAt::AfterEnd, {});
}

TEST_F(Clients, OneSigintAtThePagesLastReadStopsScanimage) { sigintAtThePagesLastRead(dev); }

TEST_F(Clients, ASigintBetweenTwoPagesEndsTheJobAndScanimageGoesOnUntilASecond) { sigintBetweenPages(dev); }

TEST_F(Clients, ScansAndBatchesEndedByACancelLeaveTheNextStartANewJob) { scansEndedByACancel(dev); }

TEST_F(Clients, AKilledScanLeavesNothingOfItsPageToTheNext) { killedMidPage(dev, bus, slot); }

TEST_F(Clients, AKilledClientInsideASendsDataLeavesTheNextItsCommandsAndWholePages) {
  killedInASendsDataPhase(dev, bus, slot);
}

TEST_F(Clients, ASecondClientOfTheScannerIsBusy) { twoClientsOnOneScanner(dev); }

TEST_F(Clients, AScannerTheUserMayNotOpenIsAccessDeniedNeverBusy) { aScannerTheUserMayNotOpen(dev, bus, slot); }

TEST_F(Clients, ACancelOnAClosedHandleDoesNothing) { cancelOnAClosedHandle(); }

}  // namespace
