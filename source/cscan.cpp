#include "cscan.h"

#include "globals.h"

CScan::CScan() = default;

CScan::~CScan() {
  stop();
  quit();
  wait();
}

void CScan::stop() {
  QMutexLocker lock(&scan_mutex);
  m_stop = true;
  scan_mutex_wait.wakeAll();
}

void CScan::setfiletype(int index) { m_fileTypeIndex = index; }

void CScan::cancel_convert() { m_convertCancel = true; }

void CScan::run() {
  QMutexLocker lock(&scan_mutex);
  while (!m_stop) scan_mutex_wait.wait(&scan_mutex);
}
