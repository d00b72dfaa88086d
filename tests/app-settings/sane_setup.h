// SANE for the settings tests: SANE's test backend and the fake backend with
// one device "fk1" (model QM-100), its calls logged to fakeLog().
#pragma once

#include "sane_env.h"
#include "testkit.h"

#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <sane/sane.h>

#include <cstdlib>

inline QString fakeLog() { return testkit::scratch() + QStringLiteral("/fakesane.log"); }

// The log lines that match a pattern.
inline QStringList fakeLogLines(const char *pattern) {
  QFile f(fakeLog());
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts).filter(QRegularExpression(pattern));
}

// Before the first sane_init: testConf is the test backend's configuration.
inline void startSane(const QByteArray &testConf) {
  std::string sane = (testkit::scratch() + QStringLiteral("/sane")).toStdString();
  sanetest::writeConfig(sane, {"test", "fakescan"});
  testkit::writeFile(QString::fromStdString(sane) + QStringLiteral("/test.conf"), testConf);
  setenv("FAKESANE_DEVICES", "fk1,Quelmar,QM-100", 1);
  setenv("FAKESANE_LOG", fakeLog().toLocal8Bit().constData(), 1);
  SANE_Int version;
  sane_init(&version, nullptr);
}
