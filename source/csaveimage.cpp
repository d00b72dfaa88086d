#include "csaveimage.h"

#include "globals.h"

CSaveImage::CSaveImage() = default;

CSaveImage::~CSaveImage() {
  stop();
  quit();
  wait();
}

void CSaveImage::stop() {
  QMutexLocker lock(&scan_mutex_save);
  m_stop = true;
  scan_mutex_wait_save.wakeAll();
}

void CSaveImage::setfiletype(int index) { m_fileTypeIndex = index; }
void CSaveImage::setpapertype(int id) { m_paperType = id; }
void CSaveImage::setrmgray(bool on) { m_rmgray = on; }
void CSaveImage::setresolution(int dpi) { m_resolution = dpi; }
void CSaveImage::setBWBorder(int mm) { m_borderMm = mm; }
void CSaveImage::setBorWBorder(int id) { m_borderWhite = id == 0; }

void CSaveImage::run() {
  QMutexLocker lock(&scan_mutex_save);
  while (!m_stop) scan_mutex_wait_save.wait(&scan_mutex_save);
}
