// File-system system calls of the utility library (Windows): the wide-character
// file interfaces, with every path converted from UTF-8 just before the call.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "utilities_internal.h"
#include "win32.h"

wchar_t *wide_text(const char *s) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");
  return (wchar_t *)wide(s);
}

char *utf8_text(const wchar_t *s) { return utf8((const char16_t *)s); }

// Whether a name can be handed over verbatim: no empty, "." or ".." component,
// which the verbatim form would take literally.
static bool plain_components(const char *p) {
  while (*p) {
    const char *end = p;
    while (*end && !separator(*end)) end++;
    size_t n = (size_t)(end - p);
    if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
    p = *end ? end + 1 : end;
  }
  return true;
}

// Names at or past the old length limit go in the verbatim form that lifts it
// ("\\?\C:\..." or "\\?\UNC\server\share\..."), so that deep trees extract
// as they do elsewhere; shorter or relative names go as they are.
wchar_t *system_path(const char *path) {
  if (strlen(path) < 240) return wide_text(path);
  const char *prefix, *rest, *names;
  if (path[0] && path[1] == ':' && separator(path[2])) {
    prefix = "\\\\?\\";
    rest = path;
    names = path + 3;
  } else if (separator(path[0]) && separator(path[1]) && path[2] != '?' && path[2] != '.') {
    prefix = "\\\\?\\UNC\\";
    rest = path + 2;
    names = rest;
  } else {
    return wide_text(path);
  }
  if (!plain_components(names)) return wide_text(path);
  char *spelled = orv_format("%s%s", prefix, rest);
  for (char *p = spelled; *p; p++)
    if (*p == '/') *p = '\\';
  wchar_t *result = wide_text(spelled);
  free(spelled);
  return result;
}

// The runtime's open flags for a stdio mode text, without the letters that
// only say how the stream is opened.
static int descriptor_flags(const char *mode) {
  int flags = strchr(mode, 'b') ? _O_BINARY : _O_TEXT;
  if (strchr(mode, '+')) return flags | _O_RDWR;
  return flags | (mode[0] == 'r' ? _O_RDONLY : _O_WRONLY);
}

// "x" with the runtime's own open is not honoured by every C runtime, so a new
// file is made by the system call that cannot reuse a name: CREATE_NEW fails
// when anything, a link included, stands at the path.
static FILE *create_new(const wchar_t *path, const char *mode) {
  DWORD access = GENERIC_WRITE | (strchr(mode, '+') ? GENERIC_READ : 0);
  HANDLE handle = CreateFileW(path, access, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  int fd = _open_osfhandle((intptr_t)handle, descriptor_flags(mode));
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  char stream_mode[8];
  stream_mode_of(mode, stream_mode);
  FILE *file = _fdopen(fd, stream_mode);
  if (!file) _close(fd);
  return file;
}

FILE *sys_fopen(const char *path, const char *mode) {
  wchar_t *name = system_path(path);
  wchar_t *how = wide_text(mode);
  FILE *file = nullptr;
  if (name && how) file = strchr(mode, 'x') ? create_new(name, mode) : _wfopen(name, how);
  free(name);
  free(how);
  // Only a file on disk is a stream here: a device or a pipe could hold a read forever.
  if (file && GetFileType((HANDLE)_get_osfhandle(_fileno(file))) != FILE_TYPE_DISK) {
    fclose(file);
    file = nullptr;
  }
  return file;
}

uint32_t sys_attributes(const char *path) {
  wchar_t *name = system_path(path);
  if (!name) return SYS_ATTR_INVALID;
  DWORD word = GetFileAttributesW(name);
  free(name);
  if (word == INVALID_FILE_ATTRIBUTES) return SYS_ATTR_INVALID;
  return (uint32_t)word & (SYS_ATTR_FOLDER | SYS_ATTR_LINK);
}

static int folder_code(BOOL made) {
  if (made) return SYS_OK;
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return SYS_EXISTS;
  if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) return SYS_NOT_FOUND;
  return SYS_FAILED;
}

int sys_mkdir(const char *path) {
  wchar_t *name = system_path(path);
  if (!name) return SYS_FAILED;
  int code = folder_code(CreateDirectoryW(name, nullptr));
  free(name);
  return code;
}

// Full access for the owner and the system account only, not inherited from
// the parent, applied by the creating call itself so that there is no moment
// in which another account could open the folder.
static const wchar_t private_folder_rights[] = L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)";

int sys_mkdir_private(const char *path) {
  wchar_t *name = system_path(path);
  if (!name) return SYS_FAILED;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  int code = SYS_FAILED;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(private_folder_rights, SDDL_REVISION_1, &descriptor,
                                                           nullptr)) {
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    code = folder_code(CreateDirectoryW(name, &attributes));
    LocalFree(descriptor);
  }
  free(name);
  return code;
}

// Opens the entry itself, a link or junction included, never its target. The
// handle does not share deletion: while it is open nobody can rename the entry
// or put something else in its place, so the walk below holds every folder
// between the top and the entry being removed.
static HANDLE open_entry(const char *path) {
  wchar_t *name = system_path(path);
  if (!name) return INVALID_HANDLE_VALUE;
  HANDLE handle = CreateFileW(name, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  free(name);
  return handle;
}

// Deleted when the handle closes; a read-only file or a folder that is not
// empty refuses, and no attribute is changed to force it.
static bool delete_on_close(HANDLE handle) {
  FILE_DISPOSITION_INFO info = {TRUE};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info) != 0;
}

// The names in an open folder, read through its handle: a listing by name
// would open the folder again, and must not (the handle shares no deletion).
static int list_open_folder(HANDLE folder, char ***names, size_t *count) {
  const DWORD size = 65536;
  uint64_t *buffer = (uint64_t *)orv_alloc(size);  // the records need 8-byte alignment
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  char **list = nullptr;
  size_t used = 0, capacity = 0;
  int failed = 0;
  while (!failed) {
    if (!GetFileInformationByHandleEx(folder, kind, buffer, size)) {
      failed = GetLastError() == ERROR_NO_MORE_FILES ? 0 : 1;
      break;
    }
    kind = FileIdBothDirectoryInfo;
    for (const uint8_t *at = (const uint8_t *)buffer;;) {
      const FILE_ID_BOTH_DIR_INFO *entry = (const FILE_ID_BOTH_DIR_INFO *)at;
      size_t units = entry->FileNameLength / sizeof(wchar_t);
      bool dots = (units == 1 && entry->FileName[0] == L'.') ||
                  (units == 2 && entry->FileName[0] == L'.' && entry->FileName[1] == L'.');
      if (!dots) {
        wchar_t *wide_name = (wchar_t *)orv_alloc((units + 1) * sizeof(wchar_t));
        memcpy(wide_name, entry->FileName, units * sizeof(wchar_t));
        wide_name[units] = L'\0';
        char *name = utf8_text(wide_name);
        free(wide_name);
        if (!name) {
          failed = 1;
          break;
        }
        if (used == capacity) {
          capacity = capacity ? capacity * 2 : 16;
          list = (char **)orv_realloc(list, capacity * sizeof *list);
        }
        list[used++] = name;
      }
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  free(buffer);
  if (failed) {
    orv_free_strings(list, used);
    return 1;
  }
  *names = list;
  *count = used;
  return 0;
}

int sys_remove_tree(const char *path, SysTreeHook hook, void *data) {
  if (hook) hook(data, path);
  HANDLE handle = open_entry(path);
  if (handle == INVALID_HANDLE_VALUE) return 1;
  BY_HANDLE_FILE_INFORMATION info;
  int failed = 0;
  if (!GetFileInformationByHandle(handle, &info)) {
    failed = 1;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
             !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    char **names;
    size_t count;
    if (list_open_folder(handle, &names, &count) != 0) {
      CloseHandle(handle);
      return 1;
    }
    for (size_t i = 0; i < count; i++) {
      char *child = orv_path_join(path, names[i]);
      failed |= sys_remove_tree(child, hook, data);
      free(child);
    }
    orv_free_strings(names, count);
  }
  // A junction or folder link goes as itself, like a file.
  if (!failed && !delete_on_close(handle)) failed = 1;
  CloseHandle(handle);
  return failed;
}

// Never onto an existing folder, never to another volume by copying; returns
// only once the move has reached the disk.
int sys_replace(const char *src, const char *dst) {
  wchar_t *from = system_path(src);
  wchar_t *to = system_path(dst);
  // A folder never replaces anything. Windows refuses that by itself; asking
  // for no replacement at all keeps it so where a folder move could replace an
  // empty folder (wine).
  DWORD flags = MOVEFILE_WRITE_THROUGH;
  if (from && !(GetFileAttributesW(from) & FILE_ATTRIBUTE_DIRECTORY)) flags |= MOVEFILE_REPLACE_EXISTING;
  int result = from && to && MoveFileExW(from, to, flags) ? 0 : 1;
  free(from);
  free(to);
  return result;
}

// Files carry no execute permission here.
int sys_make_executable(const char *) { return 0; }

OrvU64 sys_file_size(const char *path) {
  wchar_t *name = system_path(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  OrvU64 size = 0;
  if (name && GetFileAttributesExW(name, GetFileExInfoStandard, &data) &&
      !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    size = ((OrvU64)data.nFileSizeHigh << 32) | data.nFileSizeLow;
  free(name);
  return size;
}

static HANDLE stream_handle(FILE *file) { return (HANDLE)_get_osfhandle(_fileno(file)); }

// A read by position moves the handle's file pointer and then reads, both
// under the stream's own lock, so that threads reading one stream at once
// cannot interleave the two. A read that carries its offset in an OVERLAPPED
// record would need no lock, but some systems (wine among them) then queue a
// completion through a kernel round trip on every read.
int sys_read_at(FILE *file, OrvU64 offset, void *buffer, size_t size) {
  HANDLE handle = stream_handle(file);
  // Positions mean something on disk files only; a pipe is refused even for no bytes.
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK || offset > (OrvU64)INT64_MAX)
    return 1;
  LARGE_INTEGER where;
  where.QuadPart = (LONGLONG)offset;
  _lock_file(file);
  bool ok = SetFilePointerEx(handle, where, nullptr, FILE_BEGIN) != 0;
  char *at = (char *)buffer;
  while (ok && size > 0) {
    DWORD want = size < ((size_t)1 << 30) ? (DWORD)size : (DWORD)1 << 30;
    DWORD got = 0;
    ok = ReadFile(handle, at, want, &got, nullptr) && got != 0;
    at += got;
    size -= got;
  }
  _unlock_file(file);
  return ok ? 0 : 1;
}

int sys_stream_size(FILE *file, OrvU64 *size) {
  HANDLE handle = stream_handle(file);
  LARGE_INTEGER length;
  if (handle == INVALID_HANDLE_VALUE || !GetFileSizeEx(handle, &length) || length.QuadPart < 0) return 1;
  *size = (OrvU64)length.QuadPart;
  return 0;
}

// The system takes its sequential hint only when a file is opened; the
// stream's handle is already open, and its read-ahead serves well enough.
void sys_read_sequential(FILE *) {}

OrvU64 sys_free_space(const char *path) {
  wchar_t *name = system_path(path);
  ULARGE_INTEGER available;
  OrvU64 bytes = 0;
  if (name && GetDiskFreeSpaceExW(name, &available, nullptr, nullptr)) bytes = available.QuadPart;
  free(name);
  return bytes;
}

struct SysDir {
  HANDLE search;
  WIN32_FIND_DATAW entry;
  bool pending;  // the entry the search began with has not been handed out yet
  char *name;
};

SysDir *sys_open_dir(const char *path) {
  char *pattern = orv_path_join(path, "*");
  wchar_t *name = system_path(pattern);
  free(pattern);
  if (!name) return nullptr;
  SysDir *dir = (SysDir *)orv_alloc(sizeof(SysDir));
  dir->search = FindFirstFileW(name, &dir->entry);
  free(name);
  if (dir->search == INVALID_HANDLE_VALUE) {
    free(dir);
    return nullptr;
  }
  dir->pending = true;
  dir->name = nullptr;
  return dir;
}

int sys_next_name(SysDir *dir, const char **name) {
  if (!dir->pending && !FindNextFileW(dir->search, &dir->entry))
    return GetLastError() == ERROR_NO_MORE_FILES ? 0 : -1;
  dir->pending = false;
  free(dir->name);
  dir->name = utf8_text(dir->entry.cFileName);
  *name = dir->name;
  return 1;
}

void sys_close_dir(SysDir *dir) {
  FindClose(dir->search);
  free(dir->name);
  free(dir);
}

// True when a component of a full path is a device name or the path is in the
// device namespace: such a path names no file, whatever folder it is in.
static bool names_device(const char *full) {
  if (strncmp(full, "\\\\.\\", 4) == 0) return true;
  char *copy = orv_strdup(full);
  bool device = false;
  for (char *part = copy; *part && !device;) {
    size_t length = strcspn(part, "\\/");
    char kept = part[length];
    part[length] = '\0';
    device = orv_device_name(part) != 0;
    part[length] = kept;
    part += length + (kept ? 1 : 0);
  }
  free(copy);
  return device;
}

char *sys_full_path(const char *path) {
  if (!path[0]) return nullptr;  // an empty name is no place, not the working folder
  wchar_t *name = wide_text(path);
  if (!name) return nullptr;
  char *result = nullptr;
  DWORD needed = GetFullPathNameW(name, 0, nullptr, nullptr);
  if (needed) {
    wchar_t *full = (wchar_t *)orv_alloc(needed * sizeof(wchar_t));
    if (GetFullPathNameW(name, needed, full, nullptr)) result = utf8_text(full);
    free(full);
  }
  free(name);
  if (result && names_device(result)) {
    free(result);
    result = nullptr;
  }
  return result;
}

static bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The final name of an open path in its usual spelling: a drive-letter path
// without the "\\?\" prefix, or a network path as \\server\share.
static char *usual_spelling(char *name) {
  char *result;
  if (starts_with(name, "\\\\?\\UNC\\"))
    result = orv_format("\\\\%s", name + 8);
  else
    result = orv_strdup(starts_with(name, "\\\\?\\") ? name + 4 : name);
  free(name);
  return result;
}

int sys_final_path(const char *full, char **out) {
  wchar_t *name = system_path(full);
  if (!name) return SYS_FAILED;
  HANDLE handle = CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  DWORD error = GetLastError();
  free(name);
  if (handle == INVALID_HANDLE_VALUE)
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? SYS_NOT_FOUND : SYS_FAILED;
  int code = SYS_FAILED;
  DWORD needed = GetFinalPathNameByHandleW(handle, nullptr, 0, 0);
  if (needed) {
    wchar_t *final_name = (wchar_t *)orv_alloc((needed + 1) * sizeof(wchar_t));
    if (GetFinalPathNameByHandleW(handle, final_name, needed + 1, 0)) {
      *out = usual_spelling(utf8_text(final_name));
      code = SYS_OK;
    }
    free(final_name);
  }
  CloseHandle(handle);
  return code;
}

bool sys_names_ignore_case(void) { return true; }
