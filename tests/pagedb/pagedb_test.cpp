/*
 * Tests the page table of an SQLite database and the file helpers around it. The fixture opens a
 * new database in its own temporary directory for each test, so rows never carry over. Pages get
 * one-letter names, so the whole table reads back as a short string and its order can be compared
 * at a glance. Append, insert, delete and reorder run against that string, also with a rebuild
 * made to fail and with a second connection holding the lock. The tests after the fixture's need
 * no shared table: they check file keys, paths taken from HOME and the removal of a database.
 */
#include "globals.h"
#include "pagedb.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

class TempDir {
public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pagedb-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // Anything open in the directory must be closed first. Tests therefore declare their TempDir
  // before their connections, as locals are destroyed in reverse order.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

class PageDbTest : public ::testing::Test {
protected:
  void SetUp() override {
    file_ = dir_.path() + "/scanimage.db";
    db_ = pagedb::open(file_);
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(pagedb::ensureTable(db_));
    // insertscan takes no resolution argument; the new row's comes from this global. It is reset
    // here because a test may leave another value behind.
    resolution_cur = 300;
  }
  // This runs even when an ASSERT in SetUp failed; sqlite3_close does nothing for a null handle.
  void TearDown() override { sqlite3_close(db_); }

  // Appends pages whose file names are the given letters; mark = position.
  void addPages(const std::string &names) {
    for (char c : names) {
      std::string file = "/out/" + std::string(1, c) + ".jpg";
      // The mark follows the current row count, not the last mark: with a, c and e left of five
      // pages, the next one gets 4. A failed ASSERT below leaves only this helper, not the calling
      // test.
      int mark = static_cast<int>(pagedb::allRows(db_).size()) + 1;
      ASSERT_TRUE(pagedb::appendPage(db_, "/out/", file.c_str(), "jpg", 200, mark));
    }
  }

  // The table as letters in id order; also checks ids run 1..n.
  std::string letters() {
    std::string out;
    int expectedId = 1;
    for (const PageRow &r : pagedb::allRows(db_)) {
      EXPECT_EQ(r.id, expectedId++);
      // Strips "/out/" (5 characters) and ".jpg" (4): "/out/a.jpg" has 10, so substr(5, 1) gives
      // "a".
      out += r.filename.substr(5, r.filename.size() - 9);
    }
    return out;
  }

  bool hasTable(const char *name) {
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db_, "select 1 from sqlite_master where type='table' and name=?", -1, &st,
                       nullptr);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so name must stay valid until
    // the statement is finalized.
    sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
    bool found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return found;
  }

  // Destroyed after TearDown has closed db_, so the directory goes only once the connection is
  // done with it.
  TempDir dir_;
  std::string file_;
  sqlite3 *db_ = nullptr;
};

TEST_F(PageDbTest, AppendNumbersFromOne) {
  EXPECT_FALSE(pagedb::lastRow(db_));
  addPages("abc");
  auto rows = pagedb::allRows(db_);
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].id, i + 1);
    EXPECT_EQ(rows[i].mark, i + 1);
    EXPECT_EQ(rows[i].path, "/out/");
    EXPECT_EQ(rows[i].type, "jpg");
    EXPECT_EQ(rows[i].resolution, 200);
  }
  EXPECT_EQ(pagedb::lastRow(db_)->filename, "/out/c.jpg");
  EXPECT_EQ(pagedb::rowById(db_, 2)->filename, "/out/b.jpg");
  EXPECT_FALSE(pagedb::rowById(db_, 4));
  EXPECT_EQ(pagedb::rowPreferring(db_, 2)->id, 2);
  EXPECT_TRUE(pagedb::rowPreferring(db_, 9));  // another row of a non-empty table
  // The bound is exclusive and the order ascending: above id 1 come 2 and 3.
  ASSERT_EQ(pagedb::rowsAbove(db_, 1).size(), 2u);
  EXPECT_EQ(pagedb::rowsAbove(db_, 1)[0].id, 2);
}

TEST_F(PageDbTest, QueriesOfMissingTableAreEmpty) {
  ASSERT_TRUE(pagedb::exec(db_, "drop table scanimage;"));
  EXPECT_FALSE(pagedb::lastRow(db_));
  EXPECT_TRUE(pagedb::allRows(db_).empty());
}

TEST_F(PageDbTest, InsertAtPosition) {
  struct Case {
    int position;
    const char *expected;
  };
  // The position is the id the new page takes: at 2, x becomes row 2 and b and c move to 3 and 4.
  // Positions below 1 mean the front, and those past the end append.
  const Case cases[] = {{0, "xabc"}, {1, "xabc"}, {2, "axbc"}, {3, "abxc"},
                        {4, "abcx"}, {5, "abcx"}, {100, "abcx"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.position);
    // Clearing sqlite_sequence restarts the automatic ids at 1. Deleting the rows alone would let
    // them run on from the previous case, and letters() would report every id.
    ASSERT_TRUE(pagedb::exec(db_, "delete from scanimage;delete from sqlite_sequence;"));
    addPages("abc");
    // Differs from both the 200 of the old rows and the 300 of SetUp, so a 600 can only have been
    // read at the insert.
    resolution_cur = 600;
    char type[] = "bmp";
    ASSERT_EQ(insertscan(db_, c.position, "/out/", "/out/x.jpg", type, 7), 0);
    EXPECT_EQ(letters(), c.expected);
    for (const PageRow &r : pagedb::allRows(db_)) {
      const bool isNew = r.filename == "/out/x.jpg";
      EXPECT_EQ(r.type, isNew ? "bmp" : "jpg");
      EXPECT_EQ(r.resolution, isNew ? 600 : 200);
      if (isNew) {
        EXPECT_EQ(r.mark, 7);
      }
    }
    EXPECT_FALSE(hasTable("tmp"));
  }
}

TEST_F(PageDbTest, InsertIntoEmptyTable) {
  char type[] = "jpg";
  ASSERT_EQ(insertscan(db_, 1, "/out/", "/out/x.jpg", type, 1), 0);
  EXPECT_EQ(letters(), "x");
}

TEST_F(PageDbTest, DeleteRenumbersSurvivorsInOrder) {
  addPages("abcde");
  // Both ids mean the numbering before the call. If rows were renumbered between the two removals,
  // 4 would hit e instead of d.
  ASSERT_TRUE(pagedb::deletePages(db_, {2, 4}));
  EXPECT_EQ(letters(), "ace");
  auto rows = pagedb::allRows(db_);
  EXPECT_EQ(rows[1].mark, 3);  // other columns travel with the row
  EXPECT_TRUE(hasTable("tmp"));  // dropped by the next rebuild
  // Appending must work while the work table is still there, and f must get id 4, following the
  // renumbered rows rather than the old id 5.
  addPages("f");
  EXPECT_EQ(letters(), "acef");
  ASSERT_TRUE(pagedb::reorderPages(db_, {1, 2, 3, 4}));
  EXPECT_FALSE(hasTable("tmp"));
}

TEST_F(PageDbTest, Reorder) {
  struct Case {
    std::vector<int> order;
    const char *expected;
  };
  // The list names old ids in their new order: {3, 1, 2} puts c first, giving "cab". Read as the
  // new position of each page it would give "bca", so these rotations tell the two meanings apart,
  // which a plain swap would not.
  const Case cases[] = {{{3, 1, 2}, "cab"}, {{1, 2, 3}, "abc"}, {{2, 3, 1}, "bca"}};
  for (const Case &c : cases) {
    ASSERT_TRUE(pagedb::exec(db_, "delete from scanimage;delete from sqlite_sequence;"));
    addPages("abc");
    ASSERT_TRUE(pagedb::reorderPages(db_, c.order));
    EXPECT_EQ(letters(), c.expected);
  }
}

TEST_F(PageDbTest, TextWithQuotesRoundTrips) {
  const char *folder = "/home/u/a \"quoted\" 'folder'; drop table scanimage;--/";
  const std::string file = std::string(folder) + "p.jpg";
  ASSERT_TRUE(pagedb::appendPage(db_, folder, file.c_str(), "jpg", 300, 1));
  char type[] = "jpg";
  // The same file may be listed twice. The second row lets the delete below leave one, so the text
  // passes through every kind of rebuild.
  ASSERT_EQ(insertscan(db_, 1, folder, file.c_str(), type, 1), 0);
  ASSERT_TRUE(pagedb::deletePages(db_, {1}));
  ASSERT_TRUE(pagedb::reorderPages(db_, {1}));
  auto rows = pagedb::allRows(db_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, folder);
  EXPECT_EQ(rows[0].filename, file);
}

// The authorizer denies one action on one table, so a rebuild fails half-way.
struct Denial {
  int action;
  const char *table;
};

// SQLite asks this while it prepares a statement, and SQLITE_DENY makes the preparation fail. For
// the actions used here a1 is the table name; for others it can be null, hence the test before
// strcmp.
int denyOne(void *arg, int action, const char *a1, const char *, const char *, const char *) {
  auto *d = static_cast<Denial *>(arg);
  return action == d->action && a1 && strcmp(a1, d->table) == 0 ? SQLITE_DENY : SQLITE_OK;
}

TEST_F(PageDbTest, FailureInRebuildLeavesTableUnchanged) {
  enum Op { Insert, Delete, Reorder };
  struct Case {
    const char *name;
    Op op;
    Denial denial;
  };
  const Case cases[] = {
      {"insert: re-create", Insert, {SQLITE_CREATE_TABLE, "scanimage"}},
      {"insert: copy back", Insert, {SQLITE_INSERT, "scanimage"}},
      {"insert: drop old", Insert, {SQLITE_DROP_TABLE, "scanimage"}},
      {"delete: re-create", Delete, {SQLITE_CREATE_TABLE, "scanimage"}},
      {"delete: copy back", Delete, {SQLITE_INSERT, "scanimage"}},
      {"delete: drop old", Delete, {SQLITE_DROP_TABLE, "scanimage"}},
      {"reorder: copy back", Reorder, {SQLITE_INSERT, "scanimage"}},
      {"reorder: drop work table", Reorder, {SQLITE_DROP_TABLE, "tmp"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pagedb::exec(db_, "drop table if exists tmp;delete from scanimage;"
                                  "delete from sqlite_sequence;"));
    addPages("abcde");
    const auto before = pagedb::allRows(db_);
    // A writable copy, since the authorizer's argument is a plain void pointer. It must outlive
    // the authorizer, which is removed before this iteration ends.
    Denial denial = c.denial;
    // Set only after the pages are written, because addPages itself inserts into scanimage.
    sqlite3_set_authorizer(db_, denyOne, &denial);
    char type[] = "jpg";
    switch (c.op) {
    case Insert:
      // insertscan reports failure as 1 and success as 0, the reverse sense of the bool that the
      // pagedb calls return.
      EXPECT_EQ(insertscan(db_, 2, "/out/", "/out/x.jpg", type, 9), 1);
      break;
    case Delete:
      EXPECT_FALSE(pagedb::deletePages(db_, {2, 4}));
      break;
    case Reorder:
      EXPECT_FALSE(pagedb::reorderPages(db_, {5, 4, 3, 2, 1}));
      break;
    }
    sqlite3_set_authorizer(db_, nullptr, nullptr);
    const auto after = pagedb::allRows(db_);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].id, before[i].id);
      EXPECT_EQ(after[i].filename, before[i].filename);
      EXPECT_EQ(after[i].mark, before[i].mark);
    }
    // The connection is usable again and numbering goes on after the last id.
    addPages("f");
    EXPECT_EQ(letters(), "abcdef");
  }
}

TEST_F(PageDbTest, WriterWaitsForAnotherConnection) {
  sqlite3 *other = pagedb::open(file_);
  ASSERT_NE(other, nullptr);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first write,
  // and the append would have nothing to wait for.
  ASSERT_TRUE(pagedb::exec(other, "BEGIN IMMEDIATE;"));
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pagedb::exec(other, "COMMIT;");
  });
  // Without a busy timeout this fails at once with SQLITE_BUSY.
  EXPECT_TRUE(pagedb::appendPage(db_, "/out/", "/out/a.jpg", "jpg", 300, 1));
  // The thread uses the other connection until it ends, so it is joined before the close. A
  // std::thread destroyed unjoined would also terminate the program.
  release.join();
  sqlite3_close(other);
}

// One file under several spellings is one key; a folder that cannot be
// reached keeps its path's bytes.
TEST(PageDbFiles, FileKeysCompareFilesNotSpellings) {
  TempDir dir;
  const std::string pages = dir.path() + "/pages";
  ASSERT_EQ(mkdir(pages.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((pages + "/sub").c_str(), 0777), 0);
  ASSERT_EQ(symlink(pages.c_str(), (dir.path() + "/link").c_str()), 0);
  pagedb::FileKeys keys;
  // a.jpg is never created: a key needs only the folder to be reachable.
  const std::string key = keys.key(pages + "/a.jpg");
  for (const std::string &same : {dir.path() + "/link/a.jpg", pages + "//a.jpg", pages + "/sub/../a.jpg"})
    EXPECT_EQ(keys.key(same), key) << same;
  for (const std::string &other : {pages + "/b.jpg", pages + "/sub/a.jpg", dir.path() + "/a.jpg"})
    EXPECT_NE(keys.key(other), key) << other;
  // A file whose folder is gone counts by its path as written: those bytes
  // are its key wherever they are looked up, another spelling is another.
  const std::string gone = dir.path() + "/gone/a.jpg";
  // A separate FileKeys object gives the same key, so it does not depend on what an object was
  // asked before.
  EXPECT_EQ(keys.key(gone), pagedb::FileKeys().key(gone));
  EXPECT_NE(keys.key(gone), keys.key(dir.path() + "/gone//a.jpg"));
  EXPECT_NE(keys.key(gone), keys.key(dir.path() + "/gone/b.jpg"));
  EXPECT_NE(keys.key(gone), key);

  // The rows' files by the same keys.
  pagedb::Connection db(dir.path() + "/scanimage.db");
  ASSERT_TRUE(pagedb::ensureTable(db.get()));
  // Stored through the link, yet expected below under the key of the direct path.
  ASSERT_TRUE(pagedb::appendPage(db.get(), "", (dir.path() + "/link/a.jpg").c_str(), "jpg", 300, 1));
  ASSERT_TRUE(pagedb::appendPage(db.get(), "", gone.c_str(), "jpg", 300, 2));
  const std::unordered_set<std::string> listed = pagedb::listedFiles(db.get(), keys);
  EXPECT_EQ(listed, (std::unordered_set<std::string>{key, keys.key(gone)}));
}

// Keys asked for only in the folders of the files a deletion removes probe
// only those folders (a probe of a folder takes a killed run's leftover with
// it); a file elsewhere is never one of theirs.
TEST(PageDbFiles, FileKeysProbeOnlyTheFoldersAsked) {
  TempDir dir;
  const std::string removed = dir.path() + "/removed", other = dir.path() + "/other";
  for (const std::string &folder : {removed, other}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    // An empty leftover in each folder serves as the marker: it vanishes when its folder is
    // probed.
    std::ofstream(folder + "/q1.qprobe");
  }
  pagedb::FileKeys keys;
  keys.onlyFoldersOf({removed + "/a.jpg"});
  // The folder asked, reached through a link, is the same folder.
  ASSERT_EQ(symlink(removed.c_str(), (dir.path() + "/alias").c_str()), 0);
  EXPECT_EQ(keys.key(dir.path() + "/alias/a.jpg"), keys.key(removed + "/a.jpg"));
  EXPECT_EQ(keys.key(removed + "/a.jpg"), keys.key(dir.path() + "/removed//a.jpg"));
  EXPECT_FALSE(std::filesystem::exists(removed + "/q1.qprobe"));
  EXPECT_TRUE(std::filesystem::exists(other + "/q1.qprobe"));
}

TEST(PageDbFiles, PathsFollowHome) {
  const char *old = getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(pagedb::baseFolder(), "/home/someone/quelmar-scan/");
  EXPECT_EQ(pagedb::databasePath(), "/home/someone/quelmar-scan/scanimage.db");
  setenv("HOME", saved.c_str(), 1);
}

// The page database's folder is made by HOME's bytes: a home whose name is
// not UTF-8 gets it, even beside a folder of the name a decoding of those
// bytes gives (U+FFFD, encoded back) that holds one.
TEST(PageDbFiles, BaseFolderIsMadeByHomesBytes) {
  TempDir dir;
  const std::string home = dir.path() + "/h\xff", decoded = dir.path() + "/h\xef\xbf\xbd";
  ASSERT_EQ(mkdir(home.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(decoded.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((decoded + "/quelmar-scan").c_str(), 0777), 0);
  const char *old = getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  pagedb::makeBaseFolder();
  struct stat st {};
  EXPECT_EQ(stat((home + "/quelmar-scan").c_str(), &st), 0);
  {
    // Without a path the connection opens the database under HOME; its scope ends before the file
    // is looked for.
    pagedb::Connection db;
    EXPECT_TRUE(db && pagedb::ensureTable(db.get()));
  }
  EXPECT_EQ(stat((home + "/quelmar-scan/scanimage.db").c_str(), &st), 0);
  setenv("HOME", saved.c_str(), 1);
}

TEST(PageDbFiles, RemoveDeletesJournalFiles) {
  TempDir dir;
  const std::string file = dir.path() + "/scanimage.db";
  {
    pagedb::Connection db(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(pagedb::ensureTable(db.get()));
  }
  // Written after the connection has closed, so SQLite neither reads nor removes them itself.
  for (const char *suffix : {"-journal", "-wal", "-shm"}) std::ofstream(file + suffix) << "stale";
  pagedb::removeDatabase(file);
  // The empty suffix stands for the database file itself.
  for (const char *suffix : {"", "-journal", "-wal", "-shm"}) {
    struct stat st;
    EXPECT_NE(stat((file + suffix).c_str(), &st), 0) << suffix;
  }
  pagedb::Connection fresh(file);
  EXPECT_TRUE(pagedb::allRows(fresh.get()).empty());
}

}  // namespace
