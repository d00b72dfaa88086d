#include "globals.h"

#include <QByteArray>
#include <QFileInfo>

std::atomic<int32_t> resolution_cur{0};
std::atomic<int32_t> page_to_scan{0};
std::atomic<bool> reopendev{false};

QString test;
QString ofdpath;

bool cmdlineOfdMode() { return !test.isEmpty() && !ofdpath.isEmpty(); }
std::atomic<bool> ofdpath_written{false};

void parseCommandLine(int argc, char **argv) {
  test.clear();
  ofdpath.clear();
  if (argc == 3) {
    test = QString::fromUtf8(argv[1]);
    ofdpath = QString::fromUtf8(argv[2]);
  }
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
