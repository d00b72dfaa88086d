#include "ofdprobe.h"

#include "globals.h"
#include "ofdsdk.h"

#include <QByteArray>

bool ofdAvailable() {
  QByteArray folder = appPath(kConfigFolder).toLocal8Bit();
  bool ok = OFD_Init("", folder.constData()) == 0;
  OFD_Destroy();
  return ok;
}
