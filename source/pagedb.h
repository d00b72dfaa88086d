// The page database: one SQLite table `scanimage` whose ids are the page
// list's rows plus one. Every user opens its own connection.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

// Column indexes of a `select *` on scanimage.
enum ScanImageColumn { COL_ID = 0, COL_PATH, COL_FILENAME, COL_TYPE, COL_RESOLUTION, COL_MARK };

struct PageRow {
  int id = 0;
  std::string path;
  std::string filename;
  std::string type;
  int resolution = 0;
  int mark = 0;
};

namespace pagedb {

extern const char *const kCreateTable;       // scan thread's CREATE
extern const char *const kCreateTableSaver;  // page-saving thread's CREATE
extern const char *const kSelectLast;

// HOME + "/quelmar-scan/" (the base folder and default output folder).
std::string baseFolder();
// baseFolder() + "scanimage.db".
std::string databasePath();
// Makes the base folder by HOME's bytes, which need not be UTF-8; one already
// there stays.
void makeBaseFolder();

// Opens a connection with a busy timeout; nullptr (and nothing left open) on failure.
sqlite3 *open(const std::string &file = databasePath());

// Owns one connection; closes it on every path.
class Connection {
public:
  explicit Connection(const std::string &file = databasePath()) : db_(open(file)) {}
  ~Connection() { if (db_) sqlite3_close(db_); }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  sqlite3 *get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

private:
  sqlite3 *db_;
};

// Runs sqlite3_exec; true on SQLITE_OK.
bool exec(sqlite3 *db, const char *sql);
// Runs a statement carrying integers only, printf-formatted.
bool execf(sqlite3 *db, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Ensures the table exists (the scan thread's or the saver's statement).
bool ensureTable(sqlite3 *db, const char *createStatement = kCreateTable);

// The last row by id; nullopt for an empty or missing table.
std::optional<PageRow> lastRow(sqlite3 *db);
// "select * from scanimage order by id = %d desc limit 0,1": the row with that
// id, else another row of a non-empty table.
std::optional<PageRow> rowPreferring(sqlite3 *db, int id);
// "select * from scanimage where id = %d;"
std::optional<PageRow> rowById(sqlite3 *db, int id);
// "SELECT * FROM scanimage;" in table order.
std::vector<PageRow> allRows(sqlite3 *db);
// Which file a path names, so that two spellings of one file (a folder
// reached through a link, "//", "..", a name in another case where the
// folder folds case) compare equal: its folder's device and inode, links
// followed, and its name, case-folded where the folder folds case (told by a
// probe file made and removed there). A path whose folder cannot be reached
// is its own bytes. Each folder is looked up once.
class FileKeys {
public:
  std::string key(const std::string &path);
  // Only the keys of files in the folders of paths are asked for: the case
  // of others is never probed (their keys equal no key of those folders).
  void onlyFoldersOf(const std::vector<std::string> &paths);

private:
  struct Folder {
    std::string id;  // empty when unreachable
    bool probed = false;
    bool foldsCase = false;
  };
  Folder &folderOf(const std::string &folder);
  std::map<std::string, Folder> m_folders;
  std::set<std::string> m_only;  // folder ids; empty: all
};
// The files the rows name, each by keys (empty for a missing table).
std::unordered_set<std::string> listedFiles(sqlite3 *db, FileKeys &keys);
// "SELECT * FROM scanimage where id >%d;": the pages after a scan's mark.
std::vector<PageRow> rowsAbove(sqlite3 *db, int id);

// Appends a page at the end; its id becomes the next id.
bool appendPage(sqlite3 *db, const char *path, const char *filename, const char *type,
                int resolution, int mark);

// Deletes the pages with these ids and renumbers the rest 1..n, all or nothing.
bool deletePages(sqlite3 *db, const std::vector<int> &ids);

// Rebuilds the table in the order of these ids (every id of the table once),
// all or nothing.
bool reorderPages(sqlite3 *db, const std::vector<int> &idsInListOrder);

// Deletes "scanimage.db" with its -journal, -wal and -shm files.
void removeDatabase(const std::string &file = databasePath());

}  // namespace pagedb

// Puts a new row at `position` (1-based) and renumbers; 0 on success, 1 on
// failure with the table unchanged. The row's resolution is `resolution_cur`.
int insertscan(sqlite3 *db, int position, const char *path, const char *filename, char *type,
               int mark);
