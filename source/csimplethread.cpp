/*
 * Runs one device search per thread start and reports it by signals, with searchdev(true) first
 * and searchdev(false) last on every path.
 */
#include "csimplethread.h"

#include "globals.h"
#include "ofdprobe.h"

#include <sane/sane.h>

namespace {
// Written by the search thread only.
const SANE_Device **device_list = nullptr;
}  // namespace

void CSimpleThread::run() {
  emit searchdev(true, found);

  // Set before the first senddev, because the device list's slot reads it for each device.
  ofd_enable = ofdAvailable();

  device_list = nullptr;
  if (sane_get_devices(&device_list, SANE_TRUE) != SANE_STATUS_GOOD) {
    emit searchdev(false, found);
    return;
  }
  for (const SANE_Device **d = device_list; d && *d; ++d) {
    emit senddev(QString::fromUtf8((*d)->name), QString::fromUtf8((*d)->model));
    found = true;
  }
  if (found) emit showdevlist();
  emit searchdev(false, found);
}
