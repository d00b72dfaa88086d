// The program's start-up after the Qt application exists.
#pragma once

class QApplication;

// Installs the Chinese Qt translations, initialises SANE, reads the command
// line, starts the device search with the centred (still hidden) scanner list
// and runs the event loop until the last window closes; returns its result,
// except that command-line OFD mode returns 1 unless this run wrote the OFD
// file at the given path with every page of its scan.
int runScanApp(QApplication &app, int argc, char **argv);
