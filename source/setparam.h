// The scan-settings dialog of the open scanner.
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QComboBox;
class QSlider;
class QSpinBox;

namespace Ui {
class SetParam;
}

class SetParam : public QDialog {
  Q_OBJECT

public:
  explicit SetParam(QWidget *parent = nullptr);
  ~SetParam() override;

  QComboBox *getfiletype();
  QCheckBox *getrmgray();
  QSlider *getresolution();
  QSpinBox *getBorderWidth();

public slots:
  void opendevice(const char *name, QString model);
  void reopendevice();

signals:
  void setparam_triggle_scan();
  void set_filetype(int);
  void set_bwboder(int);

private:
  Ui::SetParam *ui;
};
