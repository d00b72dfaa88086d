#include "savecause.h"

#include <QCoreApplication>

#include <sqlite3.h>

#include <cerrno>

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
    {SaveCause::FolderGone, "文件夹不存在"},
    {SaveCause::NoMemory, "内存不足"},
    {SaveCause::WriteError, "文件写入出错"},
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
