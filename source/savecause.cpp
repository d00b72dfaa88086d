/*
 * Turns the failure of a save into a sentence for the user. An errno or an SQLite result first
 * becomes a SaveCause through a table or a switch, and the cause then becomes a translated text.
 * The functions that build whole messages put a lead-in before those words, and where the errno
 * alone says too little they look at the path with lstat to tell what is there. Nothing is kept
 * between calls, but the path is examined when the message is built, so it may have changed since
 * the failure.
 */
#include "savecause.h"

#include "nameprobe.h"

#include <QCoreApplication>
#include <QFile>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

const char *const kContext = "SaveCause";
const char *const kNoPermission = "文件保存失败，请检查文件夹的读写权限！";

// Several errnos may share a cause; one without a row here becomes WriteError in causeOfErrno.
const struct {
  int err;
  SaveCause cause;
} kErrnoCauses[] = {
    {ENOSPC, SaveCause::NoSpace},           {EDQUOT, SaveCause::NoSpace},
    {EACCES, SaveCause::NoPermission},      {EPERM, SaveCause::NoPermission},
    {EROFS, SaveCause::NoPermission},       {ENAMETOOLONG, SaveCause::NameTooLong},
    {ENOENT, SaveCause::FolderGone},        {ENOTDIR, SaveCause::FolderGone},
    {ENOMEM, SaveCause::NoMemory},
};

// None and NotAFile have no row, so causeText returns an empty string for them. A new cause needs
// a row here or code of its own in fileSaveFailedText.
const struct {
  SaveCause cause;
  const char *text;
} kTexts[] = {
    {SaveCause::NoSpace, "磁盘空间不足"},
    {SaveCause::NoPermission, kNoPermission},
    {SaveCause::NameTooLong, "文件名过长"},
    {SaveCause::NameRefused, "磁盘不接受此文件名"},
    {SaveCause::FolderGone, "文件夹不存在"},
    {SaveCause::NoMemory, "内存不足"},
    {SaveCause::WriteError, "文件写入出错"},
    {SaveCause::ReadError, "文件读取出错"},
    {SaveCause::Changed, "文件在读取时被改动"},
    {SaveCause::NotConverted, "页面图像无法转换"},
    {SaveCause::PageList, "页面列表无法写入"},
};

}  // namespace

SaveCause causeOfErrno(int err) {
  for (const auto &e : kErrnoCauses)
    if (e.err == err) return e.cause;
  return SaveCause::WriteError;
}

// Has to run before another call on db, because SQLite keeps only the result of the latest one.
SaveCause causeOfDatabase(sqlite3 *db) {
  if (!db) return SaveCause::PageList;
  switch (sqlite3_errcode(db)) {
  case SQLITE_FULL: return SaveCause::NoSpace;
  case SQLITE_NOMEM: return SaveCause::NoMemory;
  case SQLITE_READONLY:
  case SQLITE_PERM: return SaveCause::NoPermission;
  // Only these leave the system's errno behind.
  case SQLITE_IOERR:
  case SQLITE_CANTOPEN: {
    const int err = sqlite3_system_errno(db);
    return err != 0 ? causeOfErrno(err) : SaveCause::PageList;
  }
  default: return SaveCause::PageList;
  }
}

QString causeText(SaveCause cause) {
  for (const auto &t : kTexts)
    if (t.cause == cause) return QCoreApplication::translate(kContext, t.text);
  return QString();
}

QString fileSaveFailedText(SaveCause cause, const QString &path) {
  if (cause == SaveCause::None || cause == SaveCause::NoPermission)
    return QCoreApplication::translate(kContext, kNoPermission);
  QString words = causeText(cause);
  if (cause == SaveCause::NotAFile) {
    // A link is said by what it leads to; one that leads nowhere as a link.
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    // With a null buffer realpath allocates its result, which free releases below. It gives null
    // for a link that leads nowhere, and freeing null does nothing.
    char *resolved = ::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode) ? ::realpath(native.constData(), nullptr)
                                                                                  : nullptr;
    words = outputProblemText(resolved ? QFile::decodeName(QByteArray(resolved)) : path);
    std::free(resolved);
    // What was in the way may be gone or replaced by a regular file by now, which would leave
    // nothing to say after the colon.
    if (words.isEmpty()) words = causeText(SaveCause::WriteError);
  }
  return QCoreApplication::translate(kContext, "文件保存失败：%1").arg(words);
}

QString causeWords(SaveCause cause) {
  if (cause == SaveCause::NoPermission) return QCoreApplication::translate(kContext, "没有写入权限");
  return causeText(cause);
}

QString newNameFailureText(const QString &path, int err) {
  const QByteArray native = QFile::encodeName(path);
  const SaveCause cause = causeOfNewName(native, err);
  if (cause != SaveCause::NameRefused) return causeWords(cause);
  // For "/a/b.ofd" the slash is at 2, giving the folder "/a/" and the name "b.ofd". Without a
  // slash the folder is "." and the whole text is the name.
  const int slash = native.lastIndexOf('/');
  return refusedNameText(slash < 0 ? QByteArray(".") : native.left(slash + 1),
                         QFile::decodeName(native.mid(slash + 1)));
}

namespace {

// The writers refuse an output path that holds no regular file with EEXIST.
QString outputFailureText(const QString &what, const QString &path, int err, const QString &words) {
  // When nothing at the path explains the EEXIST any more, the words passed in are used after all.
  if (err == EEXIST)
    if (const QString problem = outputProblemText(path); !problem.isEmpty())
      return QCoreApplication::translate(kContext, "%1：%2").arg(what, problem);
  return err ? QCoreApplication::translate(kContext, "%1：%2").arg(what, words) : what;
}

}  // namespace

QString createFailedText(const QString &path, int err, bool newName) {
  const QString what = QCoreApplication::translate(kContext, "无法创建文件");
  // Without an errno the path is not probed, and the message is the lead-in alone.
  const QString words = !err ? QString() : newName ? newNameFailureText(path, err) : causeWords(causeOfErrno(err));
  return outputFailureText(what, path, err, words);
}

QString writeFailedText(const QString &path, int err, bool newName) {
  if (newName) return createFailedText(path, err);
  const QString what = QCoreApplication::translate(kContext, "无法写入文件");
  return outputFailureText(what, path, err, causeWords(causeOfErrno(err)));
}

QString outputProblemText(const QString &path) {
  const QByteArray native = QFile::encodeName(path);
  if (native.isEmpty() || native.endsWith('/')) return QCoreApplication::translate(kContext, "未指定文件名");
  struct stat st;
  // lstat does not follow a link, so a link is reported as one even if it leads to a regular file.
  // ENOENT, also given for a missing folder on the way, counts as nothing being in the way.
  if (::lstat(native.constData(), &st) != 0)
    return errno == ENOENT ? QString() : causeWords(causeOfErrno(errno));
  if (S_ISREG(st.st_mode)) return QString();
  const char *what = S_ISDIR(st.st_mode)   ? "“%1”是文件夹，不是文件"
                     : S_ISLNK(st.st_mode) ? "“%1”是符号链接，不是文件"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "“%1”是设备，不是文件"
                                                                   : "“%1”是特殊文件，不是普通文件";
  return QCoreApplication::translate(kContext, what).arg(QFile::decodeName(native.mid(native.lastIndexOf('/') + 1)));
}
