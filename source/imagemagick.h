// The rotate-by-angle (deskew) window.
#pragma once

#include <QMainWindow>

class imagemagick : public QMainWindow {
  Q_OBJECT

public:
  explicit imagemagick(QWidget *parent = nullptr);

signals:
  void mimagemagick(int angle);
};
