#include "startup.h"

#include <QApplication>

int main(int argc, char *argv[]) {
  QApplication app(argc, argv);
  return runScanApp(app, argc, argv);
}
