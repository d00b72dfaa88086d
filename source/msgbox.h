// The program's message boxes.
#pragma once

#include <QString>

class QWidget;

// A question as an information box with "是" and "否": "否" is the default
// and Escape does nothing. True when "是" was chosen.
bool askYesNo(QWidget *parent, const QString &title, const QString &text);
