// The settings of an export of all pages: how its file is named, where it
// goes and how its pages are laid out.
#pragma once

#include <QDialog>
#include <QString>

class QCloseEvent;
class QFileDialog;
class QSettings;

namespace Ui {
class ExportSetting;
}

// Creates a folder with its missing parents; the path it built, empty for a
// path without "/" (nothing is made then).
QString mkMutiDir_1(QString path);

// The first name "<folder>/<prefix><serial><suffix>.ofd" that no file or
// folder holds, the serial counting from 1 zero-filled to serialLength digits.
// Without a serial (length 0 or less) a taken name gets "-001", "-002", ...
// before ".ofd".
QString freeExportName(const QString &folder, const QString &prefix, int serialLength, const QString &suffix);

class ExportSetting : public QDialog {
  Q_OBJECT

public:
  explicit ExportSetting(QWidget *parent = nullptr);
  ~ExportSetting() override;

  void loadConfig(QString group);
  // style: 1 every page fitted to A4, 0 true size; serialLength 0 when the
  // serial is off.
  void getExportFormat(QString &prefix, int &serialLength, QString &suffix, QString &folder, int &style);

signals:
  void export_image();

private slots:
  void on_pushButton_2_clicked();
  void on_pushButton_3_clicked();
  void on_saveas_select_path_clicked();
  void on_saveas_filepath_textChanged(QString text);

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  Ui::ExportSetting *ui;
  QString m_savePath;
  QFileDialog *m_fileDialog;
  QSettings *m_settings;
};
