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
  NotAFile,  // what is at the path (or a link leads to) is not a regular file
};

// The cause an errno gives (WriteError for one without words of its own).
SaveCause causeOfErrno(int err);
// The cause of the last failure on db: the system's where SQLite failed in
// it, else the page list's.
SaveCause causeOfDatabase(sqlite3 *db);
// The words for a cause; for a missing permission the program's message of a
// failed save. Empty for None.
QString causeText(SaveCause cause);
// The message of a file that could not be saved, naming its cause; for
// NotAFile what is at path (or what a link there leads to), in
// outputProblemText's words.
QString fileSaveFailedText(SaveCause cause, const QString &path = QString());

// The words for a cause after a lead-in ("无法写入文件：…"): causeText's,
// but a missing permission said without the sentence of a failed save.
QString causeWords(SaveCause cause);
// The words for why a new file could not be made at path (an O_CREAT open
// or a rename onto a name not there) after errno err: the cause's, or what
// of its name the drive refused.
QString newNameFailureText(const QString &path, int err);
// "无法创建文件" for a file at path that could not be made after errno err,
// with newNameFailureText's words when err is not 0 and the failure was the
// making of a new name, else the words of err's cause.
QString createFailedText(const QString &path, int err, bool newName = true);
// "无法写入文件" for the file at path after errno err of the call that failed
// (a write, flush, close or a rename over a file that is there), with the
// words of err's cause when it is not 0; newName: the failure was the making
// of the name (a rename onto a name not there), said as createFailedText.
QString writeFailedText(const QString &path, int err, bool newName = false);
// Why the output path can't be replaced by a written file, in the program's
// words (empty when nothing is there or a regular file is): no file named, a
// folder, a link, a device or another special file.
QString outputProblemText(const QString &path);
