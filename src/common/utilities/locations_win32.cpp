// System side of the program and data locations (Windows): the module file
// name, the temporary folder, APPDATA for every per-user folder, the search
// path with its ".exe" rule, the process id and the tick count.
#include <windows.h>

#include <cstdlib>

#include "platform.h"
#include "utilities_internal.h"
#include "win32.h"

// Read as UTF-16 and converted: the narrow environment would hand out the
// values in the ANSI code page, not UTF-8.
char *sys_getenv(const char *name) {
  wchar_t *key = wide_text(name);
  if (!key) return nullptr;
  char *result = nullptr;
  DWORD needed = GetEnvironmentVariableW(key, nullptr, 0);
  if (needed) {
    wchar_t *value = (wchar_t *)orv_alloc(needed * sizeof(wchar_t));
    DWORD n = GetEnvironmentVariableW(key, value, needed);
    // An empty value gives 0 units; a value that grew meanwhile does not fit.
    if (n < needed) {
      value[n] = 0;
      result = utf8_text(value);
    }
    free(value);
  }
  free(key);
  return result;
}

static const DWORD long_path_units = 32768;

char *sys_executable(void) {
  wchar_t *path = (wchar_t *)orv_alloc(long_path_units * sizeof(wchar_t));
  DWORD n = GetModuleFileNameW(nullptr, path, long_path_units);
  // 0 is a failure and a full buffer a truncated name: both fall back to argv[0].
  char *result = n >= 1 && n < long_path_units ? utf8_text(path) : nullptr;
  free(path);
  return result;
}

char sys_search_separator(void) { return ';'; }

// The name as it stands, else with ".exe" appended (even when it already ends so).
char *sys_tool_candidate(const char *folder, const char *name) {
  char *candidate = orv_path_join(folder, name);
  if (orv_is_file(candidate)) return candidate;
  char *program = orv_format("%s.exe", candidate);
  free(candidate);
  if (orv_is_file(program)) return program;
  free(program);
  return nullptr;
}

char *sys_temp_base(void) {
  wchar_t *path = (wchar_t *)orv_alloc(long_path_units * sizeof(wchar_t));
  DWORD n = GetTempPathW(long_path_units, path);
  char *result = n ? utf8_text(path) : nullptr;  // ends with a separator
  free(path);
  return result;
}

// Every kind of per-user folder is the roaming application data folder.
char *sys_user_base(int kind) {
  if (kind < 0 || kind > 3) return nullptr;
  char *base = sys_getenv("APPDATA");
  if (base && !base[0]) {
    free(base);
    base = nullptr;
  }
  return base;
}

unsigned long sys_process_id(void) { return (unsigned long)GetCurrentProcessId(); }

unsigned long sys_ticks(void) { return (unsigned long)GetTickCount(); }
