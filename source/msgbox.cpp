#include "msgbox.h"

#include "globals.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

bool askYesNo(QWidget *parent, const QString &title, const QString &text) {
  QMessageBox box(QMessageBox::Information, title, text, QMessageBox::NoButton, parent);
  // Action roles: with no reject or "no" role the box has no escape button.
  QPushButton *yes = box.addButton(QCoreApplication::translate("QMessageBox", "是"), QMessageBox::ActionRole);
  QPushButton *no = box.addButton(QCoreApplication::translate("QMessageBox", "否"), QMessageBox::ActionRole);
  box.setDefaultButton(no);
  box.exec();
  return box.clickedButton() == yes;
}

bool refuseWhileScanning() {
  if (!scan_busy) return false;
  QMessageBox::critical(nullptr, QCoreApplication::translate("scaner", "提示"),
                        QCoreApplication::translate("scaner", "正在扫描，请稍候！！！"));
  return true;
}
