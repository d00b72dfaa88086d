#include "progressdialog.h"

ProgressDialog::ProgressDialog(QWidget *parent) : QDialog(parent) {}
