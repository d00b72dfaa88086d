// The generic dialog built from the open scanner's SANE options.
#pragma once

#include <QDialog>

class ParamerSetting : public QDialog {
  Q_OBJECT

public:
  explicit ParamerSetting(QWidget *parent = nullptr);
};
