// Page database operations at list sizes a user reaches: insert at the head,
// reorder of all pages (reversed), delete of k pages. Prints ms per operation.
#include "globals.h"
#include "pagedb.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void fill(sqlite3 *db, int n) {
  pagedb::exec(db, "drop table if exists tmp;drop table if exists scanimage;");
  pagedb::ensureTable(db);
  pagedb::exec(db, "BEGIN;");
  for (int i = 1; i <= n; ++i) {
    std::string file = "/home/user/quelmar-scan/IMAGE-20261214-" + std::to_string(i) + ".jpg";
    pagedb::appendPage(db, "/home/user/quelmar-scan/", file.c_str(), "jpg", 300, i);
  }
  pagedb::exec(db, "COMMIT;");
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/pagedb-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string file = dir + "/scanimage.db";
  const int reps = 5;
  const int k = 10;

  printf("%8s %18s %18s %18s\n", "pages", "insert head ms", "reorder all ms", "delete 10 ms");
  for (int n : {100, 1000, 5000}) {
    pagedb::Connection db(file);
    double insertMs = 0, reorderMs = 0, deleteMs = 0;
    for (int r = 0; r < reps; ++r) {
      fill(db.get(), n);
      char type[] = "jpg";
      auto t = Clock::now();
      if (insertscan(db.get(), 1, "/home/user/quelmar-scan/", "/home/user/x.jpg", type, 1) != 0)
        return 1;
      insertMs += msSince(t);

      std::vector<int> order(static_cast<size_t>(n) + 1);
      for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(order.size() - i);
      t = Clock::now();
      if (!pagedb::reorderPages(db.get(), order)) return 1;
      reorderMs += msSince(t);

      std::vector<int> ids;
      for (int i = 0; i < k; ++i) ids.push_back(1 + i * (n / k));
      t = Clock::now();
      if (!pagedb::deletePages(db.get(), ids)) return 1;
      deleteMs += msSince(t);
    }
    printf("%8d %18.2f %18.2f %18.2f\n", n, insertMs / reps, reorderMs / reps, deleteMs / reps);
  }
  pagedb::removeDatabase(file);
  rmdir(dir.c_str());
  return 0;
}
