// Whether a drive makes a file of a given name: probe files made and at once
// removed in a folder, under names no page can take.
#pragma once

#include "savecause.h"

#include <QByteArray>
#include <QString>

#include <functional>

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
// Makes (O_CREAT|O_EXCL) and at once removes a file of that shape's head and
// length in folder, under a name no file has and no page can take; a file
// that was there is never touched. When that fails, a plain name of the same
// length tells a name the drive refuses (NameRefused) from the folder's own
// cause. Probes an earlier run left in the folder go first, and in the same
// read of it the files of this user with a name leftover takes (when given)
// that no running writer holds.
NameProbe probeName(const QByteArray &folder, const NameShape &shape,
                    const std::function<bool(const char *)> &leftover = {});
// Why a new file could not be made at path (an O_CREAT open or a rename onto
// a name not there) after errno err: NameRefused when err is one a drive
// gives for a name it refuses and its folder takes a plain name of the same
// length, else causeOfErrno's.
SaveCause causeOfNewName(const QByteArray &path, int err);
// The words for a name the drive holding folder refuses: the name and those
// of its characters the drive refuses alone.
QString refusedNameText(const QByteArray &folder, const QString &name);
// Whether name is a probe's: "q", digits and ".qprobe" at its end.
bool isProbeName(const QByteArray &name);
