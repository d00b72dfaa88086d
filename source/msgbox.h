// The program's message boxes.
#pragma once

#include <QString>

class QWidget;

// A question as an information box with "是" and "否": "否" is the default
// and Escape does nothing. True when "是" was chosen.
bool askYesNo(QWidget *parent, const QString &title, const QString &text);

// While a scan runs (until the scan thread is idle) the page list, the naming
// rule, the output folder and the scanner's settings stay as they are: true,
// after telling the user, when the action must not go on.
bool refuseWhileScanning();
