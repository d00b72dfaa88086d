// The page-saving thread: names, converts and writes each scanned page and
// records it in the page database.
#pragma once

#include "globals.h"
#include "pagedb.h"
#include "pageimage.h"
#include "nameprobe.h"

#include <sane/sane.h>

#include <QByteArray>
#include <QString>
#include <QThread>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

struct FIBITMAP;
struct FIMEMORY;
class newSchedule;
struct sqlite3;

// Tone tables of gray-background removal (text and picture paper).
extern int32_t arrGamma_color[256];
extern int32_t arrGamma_gray[256];
// Fills both tables (idempotent).
void fillToneTables();
// dst[i] = table[src[i]] for n bytes; with vector instructions where the
// processor has them, unless plain.
void mapBytes(const unsigned char *table, const unsigned char *src, unsigned char *dst, size_t n,
              bool plain = false);

// How a page is converted.
struct PageConversion {
  bool rmgray = true;       // tone table and border
  int paperType = 0;        // 0 text, 1 picture
  int resolution = 0;       // dpi, for the border width
  int borderMm = 0;
  bool borderWhite = true;
  QByteArray extension = "jpg";  // "jpg", "bmp" or "tif"
  int dpi = 0;                   // in the file's header (JFIF density, TIFF and BMP
                                 // resolution); 0 leaves FreeImage's default
};

// Converts a page raster (gray depth 1 or 8, RGB depth 8; rows
// bytesPerLine apart) into a bitmap ready to save, at how.dpi; null when the format or
// the sizes do not fit the buffer, or on no memory. The caller unloads it.
FIBITMAP *convertPage(const SANE_Parameters &p, const unsigned char *pixels, size_t size,
                      const PageConversion &how);
// The same bitmap, converted inside the raster itself where its layout allows
// (RGB depth 8): the result then only points into pixels, which must outlive it.
FIBITMAP *convertPageInPlace(const SANE_Parameters &p, unsigned char *pixels, size_t size,
                             const PageConversion &how);

// Encodes the bitmap in the format of the file name's extension and writes it
// through a temporary sibling that replaces the file only when complete.
// False (and no file, no temporary left) when it could not be written.
bool writeBitmap(FIBITMAP *bitmap, const QString &fileName);
// A bitmap encoded in memory.
struct EncodedImage {
  std::vector<unsigned char> owned;
  const unsigned char *bytes = nullptr;
  size_t size = 0;
};
// Writes the bytes into fileName through a temporary sibling that replaces it
// only when complete; false (no temporary left, errno set) when it could not.
bool replaceWith(const EncodedImage &encoded, const QString &fileName);
// Encodes the bitmap in the format of the extension; false when it cannot.
bool encodeBitmap(FIBITMAP *bitmap, const QByteArray &extension, EncodedImage *encoded);
// The output room in which a JPEG page of width x height pixels of usual
// detail is encoded without growing it.
size_t jpegRoom(int width, int height);
// Converts and encodes a page raster in the format of how.extension: the
// bytes encodeBitmap gives for convertPage's bitmap. JPEG pages are encoded
// row by row straight from the raster; other formats are converted in place
// (the raster is then spent). JPEG bytes reuse the room of encoded's own
// vector. False when the raster does not fit or on no memory.
bool encodePage(const SANE_Parameters &p, unsigned char *pixels, size_t size,
                const PageConversion &how, EncodedImage *encoded);
// A page's hidden file beside the pages, from its creation until it is
// renamed into place or removed: its descriptor holds the file's lock all
// along, so the sweep of a later scan start (of this or another run) takes
// it only once its writer is gone. Empty when none was made.
class AsideFile {
public:
  AsideFile() = default;
  AsideFile(QString path, int fd) : m_path(std::move(path)), m_fd(fd) {}
  AsideFile(AsideFile &&other) noexcept;
  AsideFile &operator=(AsideFile &&other) noexcept;
  ~AsideFile();
  bool isEmpty() const { return m_path.isEmpty(); }
  const QString &path() const { return m_path; }
  // Writes its data out to the disk; false (errno set) when that failed.
  bool sync() const;
  // Renames it to name and lets go of it; false (errno set, the file kept)
  // when the rename failed.
  bool renameTo(const QString &name);
  // Removes the file and lets go of it (errno kept).
  void remove();

private:
  QString m_path;
  int m_fd = -1;
};
// Writes an encoded image into a new hidden file in folder (ending in "/"),
// locked from its creation, and out to the disk unless sync is false; empty
// (and no file left, errno set) when it could not be written.
AsideFile writeAside(const EncodedImage &encoded, const QString &folder, const QByteArray &extension,
                     bool sync = true);
// The longest name writeAside gives a page's hidden file.
int asideNameBytes();
// Whether name is one writeAside gives: ".page-", digits, "-", digits, "."
// and letters or digits.
bool isAsideName(const char *name);
// A page-saving thread is inside a call on a file in the pages folder (the
// hidden file's open, write or sync, or the rename into place).
bool saverInPagesFolder();

// Replaces "/" in a part of a page-file name, so the name stays in its folder.
QString safeNamePart(QString part);

// The saving threads a scan uses: CSaveImage::threads when set, else one
// less than the cores this process may run on, at least one.
int savingThreads();

class CSaveImage : public QThread {
  Q_OBJECT

public:
  CSaveImage();
  ~CSaveImage() override;

  // Asks the thread to end once no scan is running, and wakes it.
  void stop();
  // Saving threads, taken when the thread starts; 0 for savingThreads()'s rule.
  static int threads;

  void SetFilenameFormat(QString &prefix, bool withDate, bool withTime, int serialLength,
                         bool overwrite);
  void setCurrentIndex(int row) { m_row = row; }
  void setScanMode(SCANMODE mode) { m_scanMode = mode; }
  // The longest name the naming rule gives the next scan's first page (its
  // serial at its digits, a collision suffix of three): its bytes, and its
  // prefix part and extension.
  NameShape longestName() const;
  // The settings the next page takes, as the settings slots left them.
  PageConversion currentSettings() const;

  // Convert and write one page; 0 when the file was written.
  int SaveImageFile_Autormgray(const char *path, int bytesPerLine, int pixelsPerLine, int lines,
                               int bitsPerPixel, unsigned char *pixels, size_t size);
  int SaveImageFile(const char *path, int bytesPerLine, int pixelsPerLine, int lines,
                    int bitsPerPixel, unsigned char *pixels, size_t size);
  // Writes a PNM file of depth 1, 8 or 24: 0, 11 when it cannot be created, 1
  // for another depth.
  static int SaveImageFileAsPnm(const char *path, int width, int height, int depth,
                                unsigned char *pixels, size_t size);

public slots:
  void setfiletype(int index);
  void setpapertype(int id);
  void setrmgray(bool on);
  void setresolution(int dpi);
  void setBWBorder(int mm);
  void setBorWBorder(int id);

signals:
  void scanAPage(int index, QString path, bool first);

protected:
  void run() override;

private:
  // A page taken from the hand-over, with what it is saved by.
  struct PageJob {
    SANE_Parameters params{};
    unsigned char *pixels = nullptr;
    size_t size = 0;
    PageConversion how;
    QString folder;
    unsigned scan = 0;  // scan_serial of its scan
    unsigned long long turn = 0;
  };
  // A page written aside (aside empty when that failed), waiting to be stored
  // in its turn; then its list index and file name when it was stored.
  struct ReadyPage {
    PageJob job;
    AsideFile aside;
    int index = 0;
    QString name;
    bool stored = false;
    SaveCause cause = SaveCause::None;  // why it was not stored
    OwnPageVerdict verdict;             // the page library's, on the bytes written
  };
  // One saving thread: takes pages from the hand-over until stopped; alone
  // (no saving thread started) it also commits each page.
  void savePages(bool alone);
  // Converts and encodes the page and writes it aside in page order (so a
  // full disk fails the pages in order), then leaves it to the commit stage.
  void savePage(PageJob &job);
  // Runs step when it is the turn of page mine in turn, then gives the turn on.
  template <class Step>
  void inTurn(unsigned long long &turn, unsigned long long mine, Step step);
  // The pages written aside that are next in page order, taken out of
  // m_ready; with m_turnMutex held.
  std::vector<ReadyPage> takeReady();
  // The commit stage: until every saving thread has ended, takes the pages
  // written aside that are next in page order and commits them together.
  void commitPages();
  // Names, moves into place and records the pages, in page order and in as
  // few transactions as their failures allow; then signals the stored ones
  // and completes the hand-over of all.
  void commitBatch(std::vector<ReadyPage> &batch);
  // Names the page, moves its file into place and records its row inside the
  // open transaction; false (and the file gone) when it was not stored.
  bool storePage(sqlite3 *db, ReadyPage &page);
  int saveWith(PageConversion how, const char *path, int bytesPerLine, int pixelsPerLine, int lines,
               int bitsPerPixel, unsigned char *pixels, size_t size);
  // The serial the naming rule gives the next scan's first page.
  int firstSerial() const;
  // The settings as the slots left them, with scan_mutex_save held.
  PageConversion settings() const;

  // The settings slots' values, guarded by scan_mutex_save.
  bool m_rmgray = true;
  bool m_stop = false;  // guarded by scan_mutex_save
  bool m_borderWhite = true;
  bool m_withDate = true;
  bool m_withTime = false;
  bool m_overwrite = false;
  int m_serialLength = 4;
  int m_paperType = 0;
  int m_resolution = 0;
  int m_borderMm = 0;
  int m_row = -1;
  SCANMODE m_scanMode = SCAN_APPEND_END;
  QByteArray m_fileType = "jpg";
  QString m_prefix;
  newSchedule *m_progressWidget;
  unsigned long long m_pagesTaken = 0;  // guarded by scan_mutex_save
  // Pages are written aside and stored in the order they were taken: the
  // turn of the next write, the next page to store, the pages written aside
  // and the saving threads still running, guarded by m_turnMutex.
  std::mutex m_turnMutex;
  std::condition_variable m_turnWait;
  unsigned long long m_writeTurn = 0;
  unsigned long long m_turn = 0;
  std::map<unsigned long long, ReadyPage> m_ready;
  int m_savers = 0;
  // The files the page list names, by m_keys, read at the first page of a
  // scan (m_takenScan) and kept up with its pages; used in the commit stage.
  pagedb::FileKeys m_keys;
  std::unordered_set<std::string> m_taken;
  unsigned m_takenScan = 0;
  bool m_takenRead = false;
};
