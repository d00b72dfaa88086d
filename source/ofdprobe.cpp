#include "ofdprobe.h"

#include "globals.h"

#include <QByteArray>

#if __has_include("ofdsdk.h")
#include "ofdsdk.h"
#else
// Until the OFD layer is built, this stand-in initialises when the
// configuration folder exists.
#include <sys/stat.h>
static int OFD_Init(const char *, const char *configFolder) {
  struct stat st;
  return stat(configFolder, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}
static void OFD_Destroy() {}
#endif

bool ofdAvailable() {
  QByteArray empty;
  QByteArray folder = appPath(kConfigFolder).toLocal8Bit();
  bool ok = OFD_Init(empty.data(), folder.data()) == 0;
  OFD_Destroy();
  return ok;
}
