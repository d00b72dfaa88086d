// The program's start-up after the Qt application exists.
#pragma once

class QApplication;

// Installs the Chinese Qt translations, initialises SANE, reads the command
// line, starts the device search with the centred (still hidden) scanner list
// and runs the event loop until the last window closes (or, once the main
// window has closed, is hidden); returns its result,
// except that command-line OFD mode returns 1 unless this run wrote the OFD
// file at the given path with every page of its scan. Command-line OFD mode
// also ends when its job ends with no window left open, and on SIGTERM,
// SIGINT or SIGHUP: the job is abandoned without writing, and after the
// clean-up the signal is raised again with its default action; once the
// document is in place, such a signal ends the run with success instead, and
// the three change nothing from the clean-up until the process exits.
int runScanApp(QApplication &app, int argc, char **argv);

// Command-line OFD mode, in runScanApp's loop: a scan job (with its
// composition) has ended; the run ends unless a window is left open.
void endRunIfNoWindowLeft();

// The main window has closed: from now on runScanApp's loop ends once no
// window is left visible, also when the last one was only hidden.
void mainWindowClosed();

// A thread was left running (the scan thread with its page saver that closing
// gave up on, a device search the backend holds): once runScanApp's loop has
// ended, the settings every window holds are synced, stdio is flushed and the
// process ends at once with the status (or by the signal) runScanApp would
// give, destroying nothing the left thread may still use (no static
// destructor, not the application). Outside that end it returns.
void endRunLeavingThreads();
// Tests only: called by endRunLeavingThreads before it syncs the settings.
extern void (*beforeEndLeavingThreads)();
