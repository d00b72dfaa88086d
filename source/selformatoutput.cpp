#include "selformatoutput.h"

#include "globals.h"

SelFormatOutput::SelFormatOutput() = default;

SelFormatOutput::~SelFormatOutput() {
  stop();
  quit();
  wait();
}

void SelFormatOutput::stop() {
  QMutexLocker lock(&mutex_saveas);
  m_stop = true;
  saveas_mutex_wait.wakeAll();
}

void SelFormatOutput::cancel_convert() { m_cancel = true; }

void SelFormatOutput::run() {
  QMutexLocker lock(&mutex_saveas);
  while (!m_stop) saveas_mutex_wait.wait(&mutex_saveas);
}
