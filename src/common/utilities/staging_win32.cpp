// Staging folders on Windows: their holds (open handles, which end with the
// process however it ends), the flushing of what was written into them, and
// their publication.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "utilities_internal.h"
#include "win32.h"

// Files are flushed one by one, before their handles close: the system has no
// call that flushes one volume's writes without administrator rights.
int sys_file_written(intptr_t file, OrvU64) { return FlushFileBuffers((HANDLE)file) ? 0 : 1; }

// Each file is flushed whole when it is done.
void sys_file_progress(intptr_t, OrvU64) {}

// Every file was flushed as it was finished, and the folders' entries are in
// the file system's log, which the write-through move flushes.
int sys_flush_volume(intptr_t) { return 0; }

int sys_publish_folder(const char *src, const char *dst, bool durable) {
  wchar_t *from = system_path(src);
  wchar_t *to = system_path(dst);
  // No MOVEFILE_REPLACE_EXISTING: a folder never replaces anything.
  int result = from && to && MoveFileExW(from, to, durable ? MOVEFILE_WRITE_THROUGH : 0) ? 0 : 1;
  free(from);
  free(to);
  return result;
}

// Opens the folder itself (never a link's target) with `access`, sharing
// `share`, and checks that it is a folder.
static int open_folder(const char *path, DWORD access, DWORD share, intptr_t *hold) {
  wchar_t *name = system_path(path);
  if (!name) return SYS_FAILED;
  HANDLE handle = CreateFileW(name, access, share, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD error = GetLastError();
  free(name);
  if (handle == INVALID_HANDLE_VALUE) {
    SetLastError(error);
    if (error == ERROR_SHARING_VIOLATION) return SYS_EXISTS;
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? SYS_NOT_FOUND : SYS_FAILED;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(handle);
    SetLastError(ERROR_DIRECTORY);
    return SYS_FAILED;
  }
  *hold = (intptr_t)handle;
  return SYS_OK;
}

// A run's hold reads the folder and shares everything, so that the run itself
// can still fill, rename or remove it; but while it is open, an open that
// shares nothing, which is what a sweep needs, fails.
int sys_hold_folder(const char *path, intptr_t *hold) {
  return open_folder(path, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, hold);
}

int sys_take_folder(const char *path, intptr_t *hold) {
  return open_folder(path, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, hold);
}

void sys_release_folder(intptr_t hold) { CloseHandle((HANDLE)hold); }

// Listed through the handle: an open by name would conflict with it.
int sys_list_taken(const char *, intptr_t hold, char ***names, size_t *count) {
  return list_open_folder((HANDLE)hold, names, count);
}

// The contents go by their paths; the folder itself through the handle that
// kept anyone else from opening it meanwhile.
int sys_remove_taken(const char *path, intptr_t hold) {
  HANDLE handle = (HANDLE)hold;
  char **names;
  size_t count;
  int failed = list_open_folder(handle, &names, &count);
  if (!failed) {
    for (size_t i = 0; i < count; i++) {
      char *child = orv_path_join(path, names[i]);
      failed |= sys_remove_tree(child, nullptr, nullptr);
      free(child);
    }
    orv_free_strings(names, count);
  }
  if (!failed && !delete_on_close(handle)) failed = 1;
  CloseHandle(handle);
  return failed;
}

char *sys_error_text(void) {
  DWORD error = GetLastError();
  wchar_t text[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                           text, sizeof text / sizeof text[0], nullptr);
  // The system's sentences end with a full stop and a line break; the message does not.
  while (n > 0 &&
         (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ' || text[n - 1] == L'.'))
    n--;
  text[n] = L'\0';
  if (n == 0) return orv_format("system error %lu", (unsigned long)error);
  char *reason = utf8_text(text);
  return reason ? reason : orv_format("system error %lu", (unsigned long)error);
}
