#include "setparam.h"

#include "ui_setparam.h"

SetParam::SetParam(QWidget *parent) : QDialog(parent), ui(new Ui::SetParam) {
  ui->setupUi(this);
  setFixedSize(size());
}

SetParam::~SetParam() { delete ui; }

QComboBox *SetParam::getfiletype() { return ui->filetype; }
QCheckBox *SetParam::getrmgray() { return ui->autormgray; }
QSlider *SetParam::getresolution() { return ui->resolution; }
QSpinBox *SetParam::getBorderWidth() { return ui->bwboder_width; }

void SetParam::opendevice(const char *, QString model) { setWindowTitle(model); }

void SetParam::reopendevice() {}
