// The device search: probes the OFD library and lists the local SANE devices.
#pragma once

#include <QString>
#include <QThread>

class CSimpleThread : public QThread {
  Q_OBJECT

public:
  CSimpleThread() = default;

signals:
  void searchdev(bool searching, bool found);
  void senddev(QString name, QString model);
  void showdevlist();

protected:
  void run() override;

private:
  bool found = false;  // a device was reported by this object; never cleared
};
