#include "savecause.h"

#include <QCoreApplication>
#include <QFile>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace {

const char *const kContext = "SaveCause";
const char *const kNoPermission = "文件保存失败，请检查文件夹的读写权限！";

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

QString fileSaveFailedText(SaveCause cause) {
  if (cause == SaveCause::None || cause == SaveCause::NoPermission)
    return QCoreApplication::translate(kContext, kNoPermission);
  return QCoreApplication::translate(kContext, "文件保存失败：%1").arg(causeText(cause));
}

namespace {

std::string inFolder(const QByteArray &folder, const std::string &name) {
  std::string path(folder.constData(), static_cast<size_t>(folder.size()));
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

// The name in the other case of its ASCII letters (all upper, or all lower
// when it has no lower-case letter); the name itself when it has no letter.
std::string otherCase(std::string name) {
  bool lower = false;
  for (char c : name) lower = lower || (c >= 'a' && c <= 'z');
  for (char &c : name) {
    if (lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes and removes a file named head + filler + tail (filler: "q", the
// process id and a count, cut to fit) in folder; errno of the failure, 0
// when it was made. *folds tells whether the name in the other case then
// named it.
int makeProbe(const QByteArray &folder, const std::string &head, size_t bytes, const std::string &tail,
              bool *folds) {
  const size_t room = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
  for (unsigned count = 0; count < 1000; ++count) {
    std::string filler = 'q' + std::to_string(::getpid()) + 'q' + std::to_string(count);
    if (filler.size() < room) filler.insert(1, room - filler.size(), '0');
    filler = filler.substr(filler.size() - std::min(filler.size(), room));
    const std::string name = head + filler + tail;
    const std::string path = inFolder(folder, name), other = inFolder(folder, otherCase(name));
    // A file of the name in the other case would make any case-insensitive
    // drive look so: another name is tried.
    if (other != path && exists(other)) continue;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && !room) return 0;  // a file of the very name: the drive holds it
      if (errno == EEXIST) continue;
      return errno;
    }
    ::close(fd);
    *folds = other != path && exists(other);
    ::unlink(path.c_str());
    return 0;
  }
  return EEXIST;
}

}  // namespace

NameProbe probeName(const QByteArray &folder, const NameShape &shape) {
  NameProbe probe;
  const size_t bytes = static_cast<size_t>(std::max(shape.bytes, 0));
  const int err = makeProbe(folder, shape.head.toStdString(), bytes, shape.tail.toStdString(), &probe.foldsCase);
  if (err == 0) return probe;
  if (err == ENAMETOOLONG) {
    probe.cause = SaveCause::NameTooLong;
    return probe;
  }
  bool folds = false;
  const int plain = makeProbe(folder, std::string(), bytes, ".q", &folds);
  probe.cause = plain == 0 ? SaveCause::NameRefused : causeOfErrno(plain);
  return probe;
}

SaveCause causeOfPathFailure(const QByteArray &path, int err) {
  const SaveCause cause = causeOfErrno(err);
  // Drives answer a name they refuse with ENOENT, EPERM, EACCES or EINVAL;
  // any other failure (EIO, say) is not the name's.
  if (err != ENOENT && err != EPERM && err != EACCES && err != EINVAL) return cause;
  const int slash = path.lastIndexOf('/');
  const QByteArray folder = slash < 0 ? QByteArray(".") : path.left(slash + 1);
  bool folds = false;
  const int made = makeProbe(folder, std::string(), static_cast<size_t>(path.size() - slash - 1), ".q", &folds);
  return made == 0 ? SaveCause::NameRefused : cause;
}

QString refusedNameText(const QByteArray &folder, const QString &name) {
  // Each character but letters and digits, alone in a plain name.
  QString refused;
  bool folds = false;
  for (const QChar c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || refused.contains(c) ||
        c.isSurrogate())
      continue;
    const std::string head = QString(c).toUtf8().toStdString();
    if (makeProbe(folder, head, head.size() + 12, ".q", &folds) != 0) refused += c;
  }
  if (refused.isEmpty())
    return QCoreApplication::translate(kContext, "磁盘不接受文件名“%1”").arg(name);
  return QCoreApplication::translate(kContext, "磁盘不接受文件名“%1”中的字符：%2").arg(name, refused);
}

QString pathFailureText(const QString &path, int err) {
  const QByteArray native = QFile::encodeName(path);
  const SaveCause cause = causeOfPathFailure(native, err);
  if (cause != SaveCause::NameRefused) return causeText(cause);
  const int slash = native.lastIndexOf('/');
  return refusedNameText(slash < 0 ? QByteArray(".") : native.left(slash + 1),
                         QFile::decodeName(native.mid(slash + 1)));
}

QString createFailedText(const QString &path, int err) {
  const QString what = QCoreApplication::translate(kContext, "无法创建文件");
  return err ? QCoreApplication::translate(kContext, "%1：%2").arg(what, pathFailureText(path, err)) : what;
}

QString writeFailedText(const QString &path, int err) {
  const QString what = QCoreApplication::translate(kContext, "无法写入文件");
  return err ? QCoreApplication::translate(kContext, "%1：%2").arg(what, pathFailureText(path, err)) : what;
}
