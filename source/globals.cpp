#include "globals.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSettings>

#include <fcntl.h>

std::atomic<int32_t> resolution_cur{0};
std::atomic<int32_t> page_to_scan{0};
std::atomic<bool> reopendev{false};

QString test;
QString ofdpath;

bool cmdlineOfdMode() { return !test.isEmpty() && !ofdpath.isEmpty(); }
std::atomic<bool> ofdpath_written{false};
std::atomic<bool> ofdpath_replaced{false};

QString parseCommandLine(int argc, char **argv) {
  test.clear();
  ofdpath.clear();
  if (argc != 3) return {};
  test = QString::fromUtf8(argv[1]);
  const QByteArray out(argv[2]);
  ofdpath = QFile::decodeName(out);
  if (!cmdlineOfdMode() || nameHeld(out)) return {};
  return unheldReason(QObject::tr("输出文件"), out);
}

bool nameHeld(const QByteArray &bytes) { return QFile::encodeName(QFile::decodeName(bytes)) == bytes; }

QString shownName(const QByteArray &bytes) {
  QString shown;
  for (int at = 0; at < bytes.size();) {
    // The shortest prefix that is held is one character.
    int length = 1;
    while (length <= 4 && at + length <= bytes.size() && !nameHeld(bytes.mid(at, length))) ++length;
    if (length <= 4 && at + length <= bytes.size()) {
      shown += QFile::decodeName(bytes.mid(at, length));
      at += length;
    } else {
      shown += QStringLiteral("\\x") + QString::number(uchar(bytes[at]), 16).toUpper().rightJustified(2, QLatin1Char('0'));
      ++at;
    }
  }
  return shown;
}

QString unheldReason(const QString &what, const QByteArray &bytes) {
  return QObject::tr("无法使用%1“%2”：路径含有非UTF-8编码的字节，程序无法按此名称读写").arg(what, shownName(bytes));
}

QString homeFolder() { return QFile::decodeName(qgetenv("HOME")); }

QString homeProblem() {
  const QByteArray home = qgetenv("HOME");
  return nameHeld(home) ? QString() : unheldReason(QObject::tr("主目录"), home);
}

void keepQtSettingsInHome() {
  const QByteArray home = qgetenv("HOME");
  if (home.isEmpty() || nameHeld(home)) return;
  // Qt would put its own settings (the file dialog's) in the folder a QString
  // makes of the name, another one: they go through a descriptor of the home
  // (nowhere when it can't be opened), held for the whole run.
  const int fd = ::open(home.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const QString config = QStringLiteral("/proc/self/fd/%1/.config").arg(fd);
  for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
    QSettings::setPath(format, QSettings::UserScope, config);
}

std::atomic<bool> ofd_enable{true};

SANE_Handle device = nullptr;
std::string current_model;

QString m_file_path;
int currentzoom = 3;
bool mShowmainui = false;
QString cacheformat = QStringLiteral("cache_#");
QStringList undolist;
QStringList redolist;
QMap<QListWidgetItem *, QStringList> ocrContent;

QMap<QString, QString> scaner_map;
QMap<int, QComboBox *> scaner_option;
QMap<int, QSlider *> scaner_option_int;
QMap<int, QGridLayout *> sane_type_group;

std::atomic<bool> cancel_scan{false};
std::atomic<bool> scan_busy{false};

SANE_Parameters params{};
unsigned char *data = nullptr;
size_t totalsize = 0;
bool firstImage = false;
bool page_ready = false;
int pages_pending = 0;
bool saveimageend = true;  // no page is pending before the first scan
bool saveimagefailed = false;
int pages_failed = 0;
int pages_failed_cause = 0;
QString scan_folder;
unsigned scan_serial = 0;
QStringList scan_saved_files;
int32_t index_pdf_ofd = 0;

QMutex scan_mutex;
QWaitCondition scan_mutex_wait;
QMutex scan_mutex_save;
QWaitCondition scan_mutex_wait_save;
QMutex save_image_mutex;
QWaitCondition save_image_wait;
QMutex mutex_saveas;
QWaitCondition saveas_mutex_wait;
QWaitCondition scan_cancel_wait;

const char *const kConfigFolder = "/opt/printer/quelmarscanner/main/quelmarconfig/";
const char *const kConfigFile = "/opt/printer/quelmarscanner/main/quelmarconfig/quelmarscanner.ini";

QString appPath(const char *absolutePath) {
  return QString::fromLocal8Bit(qgetenv("SCANAPP_ROOT")) + QString::fromUtf8(absolutePath);
}

QString numberedFreeName(const QString &bare, const QString &dotExt,
                         const std::function<bool(const QString &)> &taken) {
  for (int k = 1;; ++k) {
    QString candidate = bare + QString::asprintf("-%03d", k) + dotExt;
    if (!(taken && taken(candidate)) && !QFileInfo::exists(candidate)) return candidate;
  }
}
