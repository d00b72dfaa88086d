// The about box.
#pragma once

#include <QDialog>

class about : public QDialog {
  Q_OBJECT

public:
  explicit about(QWidget *parent = nullptr);
};
