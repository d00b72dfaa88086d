// Why a page or a file could not be saved, in the user's words.
#pragma once

#include <QByteArray>
#include <QString>

struct sqlite3;

enum class SaveCause {
  None,
  NoSpace,
  NoPermission,
  NameTooLong,
  NameRefused,  // the drive takes no file of that name (a character it refuses)
  FolderGone,
  NoMemory,
  WriteError,
  ReadError,
  Changed,  // the file changed while it was read
  NotConverted,
  PageList,
};

// The cause an errno gives (WriteError for one without words of its own).
SaveCause causeOfErrno(int err);
// The cause of the last failure on db: the system's where SQLite failed in
// it, else the page list's.
SaveCause causeOfDatabase(sqlite3 *db);
// The words for a cause; for a missing permission the program's message of a
// failed save. Empty for None.
QString causeText(SaveCause cause);
// The message of a file that could not be saved, naming its cause.
QString fileSaveFailedText(SaveCause cause);

// A file name by its shape: head, a part of plain characters, then tail,
// bytes long in all.
struct NameShape {
  QByteArray head;
  int bytes = 0;
  QByteArray tail;
};
// What a probe of a folder found: why no file of the shape can be made there
// (None when one can), and whether the folder opens a name in another case
// as the same file.
struct NameProbe {
  SaveCause cause = SaveCause::None;
  bool foldsCase = false;
};
// Makes (O_CREAT|O_EXCL) and at once removes a file of that shape in folder,
// under a name no file has; a file that was there is never touched. When that
// fails, a plain name of the same length tells a name the drive refuses
// (NameRefused) from the folder's own cause.
NameProbe probeName(const QByteArray &folder, const NameShape &shape);
// Why the file at path could not be made or written after errno err:
// NameRefused when err is one a drive gives for a name it refuses and its
// folder takes a plain name of the same length, else causeOfErrno's
// (WriteError for err 0).
SaveCause causeOfPathFailure(const QByteArray &path, int err);
// The words for a name the drive holding folder refuses: the name and those
// of its characters the drive refuses alone.
QString refusedNameText(const QByteArray &folder, const QString &name);
// The words for why the file at path could not be made or written after errno
// err: the cause's, or what of its name the drive refused.
QString pathFailureText(const QString &path, int err);
// "无法创建文件" and "无法写入文件" for the file at path after errno err, with
// pathFailureText's words when err is not 0.
QString createFailedText(const QString &path, int err);
QString writeFailedText(const QString &path, int err);
