// Why a page or a file could not be saved, in the user's words.
#pragma once

#include <QString>

struct sqlite3;

enum class SaveCause {
  None,
  NoSpace,
  NoPermission,
  NameTooLong,
  FolderGone,
  NoMemory,
  WriteError,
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
