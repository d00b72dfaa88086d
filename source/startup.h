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
