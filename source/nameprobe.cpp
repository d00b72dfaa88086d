#include "nameprobe.h"

#include "safereplace.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

const char *const kContext = "SaveCause";
// Every probe's name ends so; no page's does (pages end in an image kind).
const char kProbeTail[] = ".qprobe";
constexpr size_t kTailBytes = sizeof kProbeTail - 1;
// "q", a digit and the tail: the shortest probe name.
constexpr size_t kShortest = kTailBytes + 2;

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

// Makes and removes a file named head, "q", digits (the process id and a
// count, cut to fit) and the probe tail, bytes long (at least the shortest
// probe's), in folder; errno of the failure, 0 when it was made. The file is
// locked while it lives (where the drive takes locks), so no other run takes
// it for a leftover. *folds
// tells whether the name in the other case then named it.
int makeProbe(const QByteArray &folder, const std::string &head, size_t bytes, bool *folds) {
  bytes = std::max(bytes, head.size() + kShortest);
  const size_t digits = bytes - head.size() - kShortest + 1;
  for (unsigned count = 0; count < 1000; ++count) {
    std::string filler = std::to_string(::getpid()) + std::to_string(count);
    if (filler.size() < digits) filler.insert(0, digits - filler.size(), '0');
    filler = filler.substr(filler.size() - digits);
    const std::string name = head + 'q' + filler + kProbeTail;
    const std::string path = inFolder(folder, name), other = inFolder(folder, otherCase(name));
    // A file of the name in the other case would make any case-insensitive
    // drive look so: another name is tried.
    if (exists(other)) continue;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    // Made only once locked and still the file at its name.
    if (!docwriter::lockedAtName(fd, AT_FDCWD, path.c_str())) {
      ::close(fd);
      continue;
    }
    *folds = exists(other);
    ::unlink(path.c_str());
    ::close(fd);
    return 0;
  }
  return EEXIST;
}

// Removes, in one read of folder, what a killed run left there: empty files
// of this user with a probe's name, and files of this user with a name
// leftover takes (when given), that no running writer holds.
void removeLeftovers(const QByteArray &folder, const std::function<bool(const char *)> &leftover) {
  const docwriter::Descriptor dir(
      ::open(folder.isEmpty() ? "." : folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;
  const auto probe = [](const char *name) { return isProbeName(QByteArray::fromRawData(name, int(std::strlen(name)))); };
  docwriter::sweepFolder(
      dir.get(), [&](const char *name) { return probe(name) || (leftover && leftover(name)); },
      [&](const char *name, const struct stat &st) { return st.st_size == 0 || !probe(name); });
}

}  // namespace

bool isProbeName(const QByteArray &name) {
  if (!name.endsWith(kProbeTail)) return false;
  int at = name.size() - static_cast<int>(kTailBytes) - 1;
  const int last = at;
  while (at >= 0 && name[at] >= '0' && name[at] <= '9') --at;
  return at < last && at >= 0 && name[at] == 'q';
}

NameProbe probeName(const QByteArray &folder, const NameShape &shape,
                    const std::function<bool(const char *)> &leftover) {
  removeLeftovers(folder, leftover);
  NameProbe probe;
  const size_t bytes = static_cast<size_t>(std::max(shape.bytes, 0));
  const int err = makeProbe(folder, shape.head.toStdString(), bytes, &probe.foldsCase);
  if (err == 0) return probe;
  if (err == ENAMETOOLONG) {
    probe.cause = SaveCause::NameTooLong;
    return probe;
  }
  bool folds = false;
  const int plain = makeProbe(folder, std::string(), bytes, &folds);
  probe.cause = plain == 0 ? SaveCause::NameRefused : causeOfErrno(plain);
  return probe;
}

SaveCause causeOfNewName(const QByteArray &path, int err) {
  const SaveCause cause = causeOfErrno(err);
  // Drives answer a name they refuse with ENOENT, EPERM, EACCES or EINVAL;
  // any other failure (EIO, say) is not the name's.
  if (err != ENOENT && err != EPERM && err != EACCES && err != EINVAL) return cause;
  const int slash = path.lastIndexOf('/');
  const QByteArray folder = slash < 0 ? QByteArray(".") : path.left(slash + 1);
  bool folds = false;
  const int made = makeProbe(folder, std::string(), static_cast<size_t>(path.size() - slash - 1), &folds);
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
    if (makeProbe(folder, head, 0, &folds) != 0) refused += c;
  }
  if (refused.isEmpty())
    return QCoreApplication::translate(kContext, "磁盘不接受文件名“%1”").arg(name);
  return QCoreApplication::translate(kContext, "磁盘不接受文件名“%1”中的字符：%2").arg(name, refused);
}
