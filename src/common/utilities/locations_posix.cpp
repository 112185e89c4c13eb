// System side of the program and data locations (Linux): /proc/self/exe,
// executable search candidates, the XDG base folders, TMPDIR, the process id
// and the monotonic clock.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "posix.h"
#include "utilities_internal.h"

// Answers the system questions behind the program and data locations from the environment, /proc,
// the file system and the clock. Strings are returned as heap copies that the caller frees, so no
// pointer into the environment gets out. A null string means there is no usable answer, which lets
// the caller try its next choice.
char *sys_getenv(const char *name) {
  const char *value = getenv(name);
  return value ? orv_strdup(value) : nullptr;
}

char *sys_executable(void) {
  size_t capacity = 256;
  for (;;) {
    char *path = (char *)orv_alloc(capacity);
    ssize_t n = readlink("/proc/self/exe", path, capacity);
    if (n < 0) {
      free(path);
      return nullptr;
    }
    // readlink adds no terminator and cuts a long target silently, so a full buffer counts as cut:
    // 255 bytes fit in 256, while 256 bytes lead to another try with 512.
    if ((size_t)n < capacity) {
      path[n] = '\0';
      char16_t *check = wide(path);
      free(check);
      if (check) return path;
      free(path);
      return nullptr;
    }
    free(path);
    if (capacity >= 65536) return nullptr;
    capacity *= 2;
  }
}

char sys_search_separator(void) { return ':'; }

char *sys_tool_candidate(const char *folder, const char *name) {
  char *candidate = orv_path_join(folder, name);
  char *spelled = native_path(candidate);
  struct stat info;
  // The regular file test is needed because access with X_OK also succeeds on a folder that may be
  // searched.
  bool runnable = spelled && stat(spelled, &info) == 0 && S_ISREG(info.st_mode) && access(spelled, X_OK) == 0;
  free(spelled);
  if (runnable) return candidate;
  free(candidate);
  return nullptr;
}

char *sys_temp_base(void) {
  const char *folder = getenv("TMPDIR");
  if (!folder || !folder[0]) folder = "/tmp";
  size_t n = strlen(folder);
  // The result ends with a slash, as on Windows, so "/var/tmp" becomes "/var/tmp/".
  return n && folder[n - 1] == '/' ? orv_strdup(folder) : orv_format("%s/", folder);
}

static bool usable(const char *folder) { return folder && folder[0] == '/'; }

char *sys_user_base(int kind) {
  // kind is the row index, so the rows must keep the order of the ORV_USER_ values.
  static const struct {
    const char *variable;
    const char *below_home;
  } bases[4] = {
      {"XDG_DATA_HOME", ".local/share"},
      {"XDG_CONFIG_HOME", ".config"},
      {"XDG_STATE_HOME", ".local/state"},
      {"XDG_CACHE_HOME", ".cache"},
  };
  if (kind < 0 || kind > 3) return nullptr;
  const char *chosen = getenv(bases[kind].variable);
  // A relative value is ignored like an unset one, and HOME decides instead.
  if (usable(chosen)) return orv_strdup(chosen);
  const char *home = getenv("HOME");
  if (!usable(home)) return nullptr;
  return orv_path_join(home, bases[kind].below_home);
}

unsigned long sys_process_id(void) { return (unsigned long)getpid(); }

unsigned long sys_ticks(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  OrvU64 ms = (OrvU64)now.tv_sec * 1000u + (OrvU64)now.tv_nsec / 1000000u;
  // Keeps 32 bits like the Windows tick count, so the value wraps to 0 after about 49.7 days.
  return (unsigned long)(uint32_t)ms;
}
