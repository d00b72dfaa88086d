#include "paramersetting.h"

ParamerSetting::ParamerSetting(QWidget *parent) : QDialog(parent) {}
