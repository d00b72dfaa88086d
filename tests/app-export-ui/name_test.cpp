// The free-name search of an export of all pages.
#include "exportsetting.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

TEST(FreeExportName, FirstNameNoFileOrFolderHolds) {
  struct Case {
    const char *prefix;
    int serialLength;
    const char *suffix;
    std::vector<const char *> taken;  // files; a name ending in "/" is a folder
    const char *expected;
  } cases[] = {
      {"OFD", 4, "", {}, "OFD0001.ofd"},
      {"OFD", 4, "", {"OFD0001.ofd"}, "OFD0002.ofd"},
      {"x", 1, "", {"x1.ofd", "x2.ofd", "x3.ofd", "x4.ofd", "x5.ofd", "x6.ofd", "x7.ofd", "x8.ofd", "x9.ofd"},
       "x10.ofd"},
      {"", 10, "", {}, "0000000001.ofd"},
      {"a", 2, "-b", {"a01-b.ofd/"}, "a02-b.ofd"},
      // Without a serial a taken name counts on after a dash and ends.
      {"plain", 0, "", {}, "plain.ofd"},
      {"plain", 0, "", {"plain.ofd", "plain-001.ofd"}, "plain-002.ofd"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path() + '/';
    for (const char *name : c.taken) {
      const QString path = folder + QString::fromUtf8(name);
      if (path.endsWith('/')) {
        ASSERT_TRUE(QDir().mkpath(path));
      } else {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      }
    }
    EXPECT_EQ(freeExportName(folder, QString::fromUtf8(c.prefix), c.serialLength, QString::fromUtf8(c.suffix)),
              folder + '/' + QString::fromUtf8(c.expected));
  }
}

}  // namespace
