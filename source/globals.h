// Program-wide state shared between the program's windows and threads.
#pragma once

#include <sane/sane.h>

#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QWaitCondition>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class QComboBox;
class QGridLayout;
class QListWidgetItem;
class QSlider;

// Resolution in dpi of the pages being scanned (set by the settings dialog).
extern std::atomic<int32_t> resolution_cur;
// Page limit of a scan, 0 = until the feeder is empty (set by the settings dialog).
extern std::atomic<int32_t> page_to_scan;
// The settings have been pushed to a re-opened device; the scan thread clears it.
extern std::atomic<bool> reopendev;

// The two command-line arguments; command-line OFD mode is on when both are set.
extern QString test;
extern QString ofdpath;
bool cmdlineOfdMode();
// Command-line OFD mode: the file at ofdpath is a document of every page of a
// scan, written by this run (the OFD composer sets it whenever it replaces
// that file; the program's exit status is taken from it).
extern std::atomic<bool> ofdpath_written;
// Command-line OFD mode: a document composed by this run, whole or with pages
// left out, has replaced the file at ofdpath (set with ofdpath_written).
extern std::atomic<bool> ofdpath_replaced;
// Sets test and ofdpath from main's arguments: only exactly two arguments
// count. The first only switches the mode on, so any bytes do; returns why
// the second, the document's path, can't be written (its name is not UTF-8),
// empty when it can or the mode is off.
QString parseCommandLine(int argc, char **argv);

// The bytes name a file the program can reach: a QString (Qt's file names
// are UTF-8) holds them unchanged. A name that is not UTF-8 is not held.
bool nameHeld(const QByteArray &bytes);
// A path as text for a message: each byte that is no part of a UTF-8
// character is shown as "\xHH".
QString shownName(const QByteArray &bytes);
// Why the path of what (such as "输出文件") can't be used: its name is not UTF-8.
QString unheldReason(const QString &what, const QByteArray &bytes);
// The folder in HOME as a file name ("" when unset); right only when
// homeProblem() is empty, else that says why the program can't hold its name.
QString homeFolder();
QString homeProblem();
// Points Qt's own user settings into a home whose name it can't hold.
void keepQtSettingsInHome();

// OFD output is available: the OFD library initialised at the last search.
extern std::atomic<bool> ofd_enable;

// The open scanner and its model text.
extern SANE_Handle device;
extern std::string current_model;

// Output folder of page files, ending in "/".
extern QString m_file_path;
// Stored zoom level of the page view.
extern int currentzoom;
// The main window was shown from the scan progress dialog.
extern bool mShowmainui;
// Name pattern of edit-cache files and the edit history.
extern QString cacheformat;
extern QStringList undolist;
extern QStringList redolist;
// OCR result lines per page-list item.
extern QMap<QListWidgetItem *, QStringList> ocrContent;

// The generic option dialog: SANE device name to the name it is asked for,
// option number to the control that shows it, option group to its grid.
extern QMap<QString, QString> scaner_map;
extern QMap<int, QComboBox *> scaner_option;
extern QMap<int, QSlider *> scaner_option_int;
extern QMap<int, QGridLayout *> sane_type_group;

// Scan requests (CScan::m_scanPending, CScan::m_stop).
extern QMutex scan_mutex;
extern QWaitCondition scan_mutex_wait;
// Page hand-over to the page-saving thread (page_ready, CSaveImage::m_stop).
extern QMutex scan_mutex_save;
extern QWaitCondition scan_mutex_wait_save;
// Page saved (saveimageend).
extern QMutex save_image_mutex;
extern QWaitCondition save_image_wait;
// Export jobs (SelFormatOutput's job fields and m_stop).
extern QMutex mutex_saveas;
extern QWaitCondition saveas_mutex_wait;
// Woken by the main window's cancel_scan; nothing waits on it.
extern QWaitCondition scan_cancel_wait;

// The program's fixed absolute paths, prefixed by $SCANAPP_ROOT (empty by default).
QString appPath(const char *absolutePath);
// "/opt/printer/quelmarscanner/main/quelmarconfig/"
extern const char *const kConfigFolder;
// kConfigFolder + "quelmarscanner.ini"
extern const char *const kConfigFile;

// The first of bare + "-001" + dotExt, bare + "-002" + dotExt, ... that names
// no existing file and that `taken` (when given) does not claim, whether or
// not its file exists: how a taken output name is made free without
// overwriting.
QString numberedFreeName(const QString &bare, const QString &dotExt,
                         const std::function<bool(const QString &)> &taken = nullptr);

// Set by the scan progress dialog's "取消"; read and cleared by the scan thread.
extern std::atomic<bool> cancel_scan;
// A scan was requested and the scan thread has not gone idle since: the page
// list, the naming rule and the output folder must not change meanwhile.
extern std::atomic<bool> scan_busy;

// The page in hand-over from the scan thread to the page-saving thread, as a
// gray (depth 1 or 8) or RGB (depth 8) raster of params.lines rows,
// params.bytes_per_line bytes apart; data holds totalsize bytes and is freed
// by the saver. Guarded by scan_mutex_save: the scan thread writes them only
// while page_ready is clear, a saving thread takes them by clearing it.
extern SANE_Parameters params;
extern unsigned char *data;
extern size_t totalsize;
extern bool firstImage;       // the next saved page is the first of its scan
extern bool page_ready;       // a page waits to be taken; guarded by scan_mutex_save
// Guarded by save_image_mutex: pages handed over and neither stored nor given
// up yet, saveimageend while there are none, and the pages of this scan that
// could not be stored (saveimagefailed once there is one).
extern int pages_pending;
extern bool saveimageend;
extern bool saveimagefailed;
extern int pages_failed;
extern int pages_failed_cause; // a SaveCause: why the first of them was not stored
extern QString scan_folder;   // output folder taken at scan start
extern unsigned scan_serial;  // counts the scans, with scan_folder
extern QStringList scan_saved_files;  // files stored by this scan in page order; guarded by save_image_mutex
extern int32_t index_pdf_ofd; // last page id before the scan

// Where the pages of a scan go in the page list.
enum SCANMODE { SCAN_APPEND_END, SCAN_INSERT_BEFORE, SCAN_APPEND_AFTER };
