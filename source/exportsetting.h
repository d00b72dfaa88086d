// The settings of an export of all pages.
#pragma once

#include <QDialog>

class ExportSetting : public QDialog {
  Q_OBJECT

public:
  explicit ExportSetting(QWidget *parent = nullptr);

signals:
  void export_image();
};
