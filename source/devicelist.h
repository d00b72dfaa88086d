// The scanner list: the first window of the program.
#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class Devicelist;
}
class CSimpleThread;
class nodev;
class scaner;

class Devicelist : public QDialog {
  Q_OBJECT

public:
  explicit Devicelist(QWidget *parent = nullptr);
  ~Devicelist() override;

  scaner *mainWindow() const { return main_window; }
  // How long the end of a run waits for a device search still under way
  // before it leaves the search thread running and ends the process.
  static constexpr unsigned long kSearchEndMs = 1000;

signals:
  void mopendevice(const char *name, QString model);

private slots:
  void on_select_clicked();
  void on_cancel_clicked();
  void on_pushButton_clicked();
  void setdevicelist(QString name, QString model);
  void showdevicelist();

private:
  void startSearch();

  Ui::Devicelist *ui;
  scaner *main_window = nullptr;
  nodev *nodev_dialog;
  CSimpleThread *search_thread;
};

// Moves a top-level window to the centre of the desktop.
void centreOnDesktop(QWidget *window);
