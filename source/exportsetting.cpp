#include "exportsetting.h"

#include "cscan.h"
#include "globals.h"
#include "ui_exportsetting.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>

#include <unistd.h>

namespace {

const char *const kGroup = "ExportSetting";
const char *const kKeys[] = {"saveas_name_before", "saveas_number", "saveas_num_length",
                             "saveas_name_after",  "saveas_filepath", "saveas_style"};

// A prefix or suffix that keeps the file in the chosen folder.
bool nameable(const QString &part) { return !part.contains(QLatin1Char('/')) && !part.contains(QChar(0)); }

}  // namespace

QString mkMutiDir_1(QString path) { return mkMutiDir(path); }

QString freeExportName(const QString &folder, const QString &prefix, int serialLength, const QString &suffix) {
  for (int k = 1;; ++k) {
    const QString serial = serialLength > 0 ? QStringLiteral("%1").arg(k, serialLength, 10, QChar('0')) : QString();
    const QString bare = QStringLiteral("%1/%2%3%4").arg(folder, prefix, serial, suffix);
    if (!QFileInfo::exists(bare + ".ofd")) return bare + ".ofd";
    if (serialLength == 0) return numberedFreeName(bare, QStringLiteral(".ofd"));
  }
}

ExportSetting::ExportSetting(QWidget *parent) : QDialog(parent), ui(new Ui::ExportSetting) {
  ui->setupUi(this);
  setFixedSize(size());
  m_fileDialog = new QFileDialog(this);
  m_settings = new QSettings(appPath(kConfigFile), QSettings::IniFormat, this);
  loadConfig(QLatin1String(kGroup));
}

ExportSetting::~ExportSetting() { delete ui; }

void ExportSetting::loadConfig(QString group) {
  m_settings->beginGroup(group);
  for (const char *key : kKeys) {
    const QString value = m_settings->value(QLatin1String(key)).toString();
    if (value.isEmpty()) continue;
    const QString k = QLatin1String(key);
    if (k == "saveas_name_before")
      ui->saveas_name_before->setText(value);
    else if (k == "saveas_number")
      ui->saveas_number->setChecked(value.toInt() == 1);
    else if (k == "saveas_num_length")
      ui->saveas_num_length->setCurrentIndex(value.toInt());
    else if (k == "saveas_name_after")
      ui->saveas_name_after->setText(value);
    else if (k == "saveas_filepath")
      ui->saveas_filepath->setText(value);
    else
      (value.toInt() != 0 ? ui->saveas_style_1 : ui->saveas_style_2)->setChecked(true);
  }
  m_settings->endGroup();
}

void ExportSetting::getExportFormat(QString &prefix, int &serialLength, QString &suffix, QString &folder,
                                    int &style) {
  prefix = ui->saveas_name_before->text();
  serialLength = ui->saveas_number->isChecked() ? ui->saveas_num_length->currentText().toInt() : 0;
  suffix = ui->saveas_name_after->text();
  folder = ui->saveas_filepath->text();
  style = ui->saveas_style_1->isChecked() ? 1 : 0;
}

void ExportSetting::on_pushButton_2_clicked() {
  if (!nameable(ui->saveas_name_before->text()) || !nameable(ui->saveas_name_after->text())) {
    QMessageBox::critical(nullptr, tr("提示"), tr("前缀和后缀不能包含“/”！！！"));
    return;
  }
  const QString folder = ui->saveas_filepath->text();
  if (folder.isEmpty()) {
    QMessageBox::critical(nullptr, tr("提示"), tr("路径不能为空！！！"));
    return;
  }
  bool usable = true;
  if (!QDir(folder).exists()) usable = mkMutiDir_1(folder) == folder && QDir(folder).exists();
  if (!usable || access(folder.toUtf8().constData(), W_OK) != 0) {
    QMessageBox::critical(nullptr, tr("提示"), tr("无效路径或没有写入权限，请重新选择文件保存路径！！！"));
    return;
  }
  emit export_image();
  close();
}

void ExportSetting::on_pushButton_3_clicked() { close(); }

void ExportSetting::on_saveas_select_path_clicked() {
  m_fileDialog->setWindowTitle(tr("浏览文件夹"));
  m_fileDialog->setAcceptMode(QFileDialog::AcceptOpen);
  m_fileDialog->setFileMode(QFileDialog::Directory);
  m_fileDialog->setOption(QFileDialog::ShowDirsOnly, true);
  m_fileDialog->setViewMode(QFileDialog::Detail);
  if (m_fileDialog->exec() != QDialog::Accepted) return;
  const QStringList picked = m_fileDialog->selectedFiles();
  if (picked.isEmpty()) return;
  m_savePath = picked.first() + '/';
  ui->saveas_filepath->setText(m_savePath);
}

void ExportSetting::on_saveas_filepath_textChanged(QString text) { ui->saveas_filepath->setToolTip(text); }

void ExportSetting::closeEvent(QCloseEvent *event) {
  m_settings->beginGroup(QLatin1String(kGroup));
  const QString values[] = {ui->saveas_name_before->text(),
                            QString::number(ui->saveas_number->isChecked() ? 1 : 0),
                            QString::number(ui->saveas_num_length->currentIndex()),
                            ui->saveas_name_after->text(),
                            ui->saveas_filepath->text(),
                            QString::number(ui->saveas_style_1->isChecked() ? 1 : 0)};
  for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i)
    m_settings->setValue(QLatin1String(kKeys[i]), values[i]);
  m_settings->endGroup();
  event->accept();
}
