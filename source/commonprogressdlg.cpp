#include "commonprogressdlg.h"

CommonProgressDlg::CommonProgressDlg(QWidget *parent) : QDialog(parent) {}
