#include "pagedb.h"

#include "globals.h"
#include "nameprobe.h"

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace pagedb {

const char *const kCreateTable =
    "CREATE TABLE IF NOT EXISTS scanimage(id INTEGER PRIMARY KEY AUTOINCREMENT,path VARCHAR(512),"
    "filename VARCHAR(512),type VARCHAR(16), resolution INTEGER, mark INTEGER);";
const char *const kCreateTableSaver =
    "CREATE TABLE IF NOT EXISTS scanimage(id INTEGER PRIMARY KEY AUTOINCREMENT,path VARCHAR(512),"
    "filename VARCHAR(512),type VARCHAR(16),resolution INTEGER, mark INTEGER);";
const char *const kSelectLast = "select * from scanimage order by id desc limit 0,1;";

namespace {

constexpr int kBusyTimeoutMs = 10000;

const char *const kDeleteRebuildFirst =
    "drop table if exists tmp;create table tmp as select path,filename, type, resolution, mark "
    "from scanimage;drop table if exists scanimage;";
const char *const kDeleteRebuildSecond =
    "CREATE TABLE IF NOT EXISTS scanimage(id INTEGER PRIMARY KEY AUTOINCREMENT,path VARCHAR(512),"
    "filename VARCHAR(512),type VARCHAR(16),resolution INTEGER, mark INTEGER);INSERT INTO "
    "scanimage(path, filename, type,resolution, mark) SELECT * FROM tmp";
const char *const kReorderStart =
    "drop table if exists tmp;CREATE TABLE tmp (path VARCHAR(512),filename VARCHAR(512), type "
    "VARCHAR(16), resolution INTEGER, mark INTEGER);";
const char *const kReorderCopyOne =
    "INSERT INTO tmp(path, filename, type, resolution, mark) SELECT path, filename, type, "
    "resolution, mark FROM scanimage where id =?;";
const char *const kReorderEnd =
    "drop table if exists scanimage;CREATE TABLE scanimage(id INTEGER PRIMARY KEY "
    "AUTOINCREMENT, path VARCHAR(512),filename VARCHAR(512), type VARCHAR(16), resolution "
    "INTEGER, mark INTEGER);INSERT INTO scanimage(path, filename, type, resolution, mark) SELECT "
    "path, filename, type, resolution, mark FROM tmp;drop table if exists tmp;";

// A savepoint that rolls back unless committed, so a rebuild never half-happens.
class Savepoint {
public:
  explicit Savepoint(sqlite3 *db) : db_(db), open_(exec(db, "SAVEPOINT pagedb_rebuild;")) {}
  ~Savepoint() {
    if (open_) {
      sqlite3_exec(db_, "ROLLBACK TO pagedb_rebuild;RELEASE pagedb_rebuild;", nullptr, nullptr,
                   nullptr);
    }
  }
  Savepoint(const Savepoint &) = delete;
  Savepoint &operator=(const Savepoint &) = delete;
  bool ok() const { return open_; }
  bool commit() {
    if (!open_ || !exec(db_, "RELEASE pagedb_rebuild;")) return false;
    open_ = false;
    return true;
  }

private:
  sqlite3 *db_;
  bool open_;
};

std::string columnText(sqlite3_stmt *st, int col) {
  const unsigned char *text = sqlite3_column_text(st, col);
  return text ? std::string(reinterpret_cast<const char *>(text),
                            static_cast<size_t>(sqlite3_column_bytes(st, col)))
              : std::string();
}

// Runs a query and collects its rows; a failing query (e.g. a missing table) gives none.
std::vector<PageRow> query(sqlite3 *db, const char *sql, size_t limit = SIZE_MAX) {
  std::vector<PageRow> rows;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return rows;
  }
  while (rows.size() < limit && sqlite3_step(st) == SQLITE_ROW) {
    PageRow r;
    r.id = sqlite3_column_int(st, COL_ID);
    r.path = columnText(st, COL_PATH);
    r.filename = columnText(st, COL_FILENAME);
    r.type = columnText(st, COL_TYPE);
    r.resolution = sqlite3_column_int(st, COL_RESOLUTION);
    r.mark = sqlite3_column_int(st, COL_MARK);
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(st);
  return rows;
}

std::optional<PageRow> queryOne(sqlite3 *db, const char *sql) {
  auto rows = query(db, sql, 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::string format(const char *fmt, int value) {
  char buf[512];
  snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

// Prepares `sql`, binds the five data columns and steps it once.
bool insertRow(sqlite3 *db, const char *sql, const char *path, const char *filename,
               const char *type, int resolution, int mark) {
  sqlite3_stmt *st = nullptr;
  bool ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_bind_text(st, 1, path, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_bind_text(st, 2, filename, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_bind_text(st, 3, type, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_bind_int(st, 4, resolution) == SQLITE_OK &&
       sqlite3_bind_int(st, 5, mark) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  return ok;
}

void printError(sqlite3 *db) { printf("%s\n", sqlite3_errmsg(db)); }

}  // namespace

std::string baseFolder() {
  const char *home = getenv("HOME");
  return std::string(home ? home : "") + "/quelmar-scan/";
}

std::string databasePath() { return baseFolder() + "scanimage.db"; }

void makeBaseFolder() { ::mkdir(baseFolder().c_str(), 0777); }

sqlite3 *open(const std::string &file) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return db;
}

bool exec(sqlite3 *db, const char *sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool execf(sqlite3 *db, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return n >= 0 && static_cast<size_t>(n) < sizeof buf && exec(db, buf);
}

bool ensureTable(sqlite3 *db, const char *createStatement) { return exec(db, createStatement); }

std::optional<PageRow> lastRow(sqlite3 *db) { return queryOne(db, kSelectLast); }

std::optional<PageRow> rowPreferring(sqlite3 *db, int id) {
  return queryOne(db, format("select * from scanimage order by id = %d desc limit 0,1", id).c_str());
}

std::optional<PageRow> rowById(sqlite3 *db, int id) {
  return queryOne(db, format("select * from scanimage where id = %d;", id).c_str());
}

std::vector<PageRow> allRows(sqlite3 *db) { return query(db, "SELECT * FROM scanimage;"); }

namespace {

// A name as a folder that folds case compares it: case-folded where it is
// UTF-8, else its ASCII letters in lower case.
std::string foldedName(const std::string &name) {
  const QByteArray bytes = QByteArray::fromStdString(name);
  const QString text = QString::fromUtf8(bytes);
  if (text.toUtf8() == bytes) return text.toCaseFolded().toUtf8().toStdString();
  std::string folded = name;
  for (char &c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded;
}

}  // namespace

FileKeys::Folder &FileKeys::folderOf(const std::string &folder) {
  auto known = m_folders.find(folder);
  if (known == m_folders.end()) {
    struct stat st;
    Folder identity;
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      identity.id = 'i' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + '/';
    known = m_folders.emplace(folder, std::move(identity)).first;
  }
  return known->second;
}

namespace {

std::string folderPart(const std::string &path, size_t slash) {
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void FileKeys::onlyFoldersOf(const std::vector<std::string> &paths) {
  for (const std::string &path : paths) {
    const Folder &at = folderOf(folderPart(path, path.rfind('/')));
    if (!at.id.empty()) m_only.insert(at.id);
  }
}

std::string FileKeys::key(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string folder = folderPart(path, slash);
  Folder &at = folderOf(folder);
  if (at.id.empty()) return 'p' + path;
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (!m_only.empty() && m_only.count(at.id) == 0) return at.id + name;
  if (!at.probed) {
    // A folder that takes no probe is taken to fold: two names it may hold
    // as one are never given two pages.
    const NameProbe probe = probeName(QByteArray::fromStdString(folder), NameShape{QByteArray(), 16, QByteArray()});
    at.foldsCase = probe.cause != SaveCause::None || probe.foldsCase;
    at.probed = true;
  }
  return at.id + (at.foldsCase ? foldedName(name) : name);
}

std::unordered_set<std::string> listedFiles(sqlite3 *db, FileKeys &keys) {
  std::unordered_set<std::string> out;
  for (const PageRow &row : allRows(db)) out.insert(keys.key(row.filename));
  return out;
}

std::vector<PageRow> rowsAbove(sqlite3 *db, int id) {
  return query(db, format("SELECT * FROM scanimage where id >%d;", id).c_str());
}

bool appendPage(sqlite3 *db, const char *path, const char *filename, const char *type,
                int resolution, int mark) {
  return insertRow(db,
                   "INSERT INTO scanimage(path, filename, type, resolution, mark) "
                   "VALUES(?,?,?,?,?);",
                   path, filename, type, resolution, mark);
}

bool deletePages(sqlite3 *db, const std::vector<int> &ids) {
  Savepoint sp(db);
  if (!sp.ok()) return false;
  for (int id : ids) {
    if (!execf(db, "delete from scanimage where id= %d; ", id)) return false;
  }
  if (!exec(db, kDeleteRebuildFirst)) return false;
  if (!exec(db, kDeleteRebuildSecond)) {
    printError(db);
    return false;
  }
  return sp.commit();
}

bool reorderPages(sqlite3 *db, const std::vector<int> &idsInListOrder) {
  Savepoint sp(db);
  if (!sp.ok() || !exec(db, kReorderStart)) return false;
  // One statement per list item, prepared once; the id is its only value.
  sqlite3_stmt *copy = nullptr;
  bool ok = sqlite3_prepare_v2(db, kReorderCopyOne, -1, &copy, nullptr) == SQLITE_OK;
  for (size_t i = 0; ok && i < idsInListOrder.size(); ++i) {
    ok = sqlite3_bind_int(copy, 1, idsInListOrder[i]) == SQLITE_OK &&
         sqlite3_step(copy) == SQLITE_DONE && sqlite3_reset(copy) == SQLITE_OK;
  }
  sqlite3_finalize(copy);
  return ok && exec(db, kReorderEnd) && sp.commit();
}

void removeDatabase(const std::string &file) {
  for (const char *suffix : {"", "-journal", "-wal", "-shm"}) unlink((file + suffix).c_str());
}

namespace {

int insertAt(sqlite3 *db, int position, const char *path, const char *filename, const char *type,
             int mark) {
  Savepoint sp(db);
  if (!sp.ok()) return 1;
  if (!execf(db,
             "drop table if exists tmp;create table tmp as select path,filename,type,resolution,"
             "mark from scanimage where id < %d;",
             position))
    return 1;
  if (!insertRow(db, "INSERT INTO tmp(path, filename, type, resolution, mark) VALUES(?,?,?,?,?);",
                 path, filename, type, resolution_cur, mark))
    return 1;
  const bool ok =
      execf(db,
            "INSERT INTO tmp(path, filename, type, resolution, mark) SELECT path, filename, type, "
            "resolution, mark FROM scanimage where id >%d;drop table if exists scanimage;",
            position - 1) &&
      exec(db,
           "CREATE TABLE IF NOT EXISTS scanimage(id INTEGER PRIMARY KEY AUTOINCREMENT, path "
           "VARCHAR(512),filename VARCHAR(512), type VARCHAR(16), resolution INTEGER, mark "
           "INTEGER);") &&
      exec(db,
           "INSERT INTO scanimage(path, filename, type, resolution, mark) SELECT path, filename, "
           "type, resolution, mark FROM tmp;drop table if exists tmp;");
  if (!ok) {
    printError(db);
    return 1;
  }
  return sp.commit() ? 0 : 1;
}

}  // namespace
}  // namespace pagedb

int insertscan(sqlite3 *db, int position, const char *path, const char *filename, char *type,
               int mark) {
  return pagedb::insertAt(db, position, path, filename, type, mark);
}
