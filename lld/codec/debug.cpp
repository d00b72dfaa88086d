// Codec log: appends lines to a file in the folder chosen by SetDebugMode.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "jpg_internal.h"

namespace {

// Filters messages by a level word and appends those that pass to a named log file, which is
// opened and closed again for each message. The level is read and written atomically outside the
// lock, so a disabled log costs one load. The folder, the name table and the last index used are
// shared under the lock. The level starts at 0, so nothing is written until it is set.
constexpr int kNames = 50;
constexpr int kNameLen = 50;
constexpr long kMaxLogBytes = 0x10000000;
constexpr char kDefaultName[] = "LMJPGDebugLog.Log";

// One lock keeps lines of concurrent callers whole and guards the name table.
std::mutex log_lock;
uint32_t nDebugLevel = 0;
char DebugPath[256] = "";
char nameList[kNames][kNameLen];
int numName = 0;
int preIndex = -1;

// The low 28 bits compare as a number, and a message passes when its number is no higher than the
// level's. Otherwise bit 31 set in both lets it through: message 0x80000001 passes level
// 0x80000000 although 1 > 0.
bool Passes(uint32_t msg, uint32_t level) {
  if ((msg & 0x0FFFFFFFu) <= (level & 0x0FFFFFFFu)) return true;
  return (msg & 0x80000000u) && (level & 0x80000000u);
}

}  // namespace

uint32_t DebugLevel() { return __atomic_load_n(&nDebugLevel, __ATOMIC_RELAXED); }

bool DebugEnabled(uint32_t level) {
  const uint32_t cur = DebugLevel();
  return cur != 0 && Passes(level, cur);
}

void DebugVarInitilize(uint32_t level, const char*) {
  __atomic_store_n(&nDebugLevel, level, __ATOMIC_RELAXED);
}

void SetDebugFolder(const char* folder) {
  std::lock_guard<std::mutex> lock(log_lock);
  snprintf(DebugPath, sizeof DebugPath, "%s", folder);
}

void MDBG(uint32_t level, const char* name, const char* prefix, const char* format, ...) {
  const uint32_t cur = DebugLevel();
  if (cur == 0) return;
  if (name == nullptr) name = "";
  // A longer name would be cut short in the table and could then never match itself in strcmp.
  if (strlen(name) > kNameLen - 1) return;
  if (!Passes(level, cur)) return;
  const char* file_name = name[0] ? name : kDefaultName;

  std::lock_guard<std::mutex> lock(log_lock);
  int index = -1;
  if (preIndex >= 0 && strcmp(nameList[preIndex], file_name) == 0) {
    index = preIndex;
  } else {
    for (int i = 0; i < numName; ++i)
      if (strcmp(nameList[i], file_name) == 0) index = i;
  }
  bool is_new = false;
  if (index < 0) {
    // Entries are not removed, so messages to a 51st distinct name are dropped.
    if (numName >= kNames) return;
    snprintf(nameList[numName], kNameLen, "%s", file_name);
    index = numName++;
    is_new = true;
  }
  preIndex = index;

  char path[512];
  snprintf(path, sizeof path, "%s%s%s", DebugPath, DebugPath[0] ? "/" : "", file_name);
  FILE* f = nullptr;
  for (int attempt = 0; attempt < 1024 && f == nullptr; ++attempt) f = fopen(path, "a");
  if (f == nullptr) return;
  if (is_new) {
    // The position after opening for append need not be the end, and ftell must report the whole
    // size.
    fseek(f, 0, SEEK_END);
    if (ftell(f) > kMaxLogBytes) {
      fclose(f);
      f = fopen(path, "w");
      if (f == nullptr) return;
      fputs("Delete the previous log data.\n", f);
    }
    time_t now = time(nullptr);
    struct tm tm_now;
    char when[64];
    localtime_r(&now, &tm_now);
    asctime_r(&tm_now, when);
    fprintf(f, "\nStart time:\t%s", when);
  }
  if (prefix != nullptr) fputs(prefix, f);
  va_list args;
  va_start(args, format);
  vfprintf(f, format, args);
  va_end(args);
  fclose(f);
}

void MDBG_IMG(uint32_t, const void*, int, int, int, int, int, int, const char*) {}
void MDBG_RAWLv(uint32_t, const void*, uint32_t, const char*) {}
