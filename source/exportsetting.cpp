#include "exportsetting.h"

ExportSetting::ExportSetting(QWidget *parent) : QDialog(parent) {}
