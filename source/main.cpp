#include <QApplication>
#include <QLabel>

#include <sane/sane.h>

int main(int argc, char *argv[]) {
  QApplication app(argc, argv);
  SANE_Int version = 0;
  sane_init(&version, nullptr);
  QLabel label(QStringLiteral("扫描程序"));
  label.show();
  return app.exec();
}
