// File-system system calls of the utility library (Windows): the wide-character
// file interfaces, with every path converted from UTF-8 to its extended-length
// form just before the call.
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

// The folder a relative path starts from: the working folder, or for a
// drive-relative "D:name" the current folder of drive D.
static char *current_folder(const char *path) {
  wchar_t which[3] = {L'.', 0, 0};
  char letter = (char)(path[0] | 0x20);
  if (letter >= 'a' && letter <= 'z' && path[1] == ':') {
    which[0] = (wchar_t)path[0];
    which[1] = L':';
  }
  DWORD needed = GetFullPathNameW(which, 0, nullptr, nullptr);
  if (!needed) return nullptr;
  wchar_t *full = (wchar_t *)orv_alloc(needed * sizeof(wchar_t));
  char *result = GetFullPathNameW(which, needed, full, nullptr) ? utf8_text(full) : nullptr;
  free(full);
  return result;
}

static bool absolute_text(const char *path) {
  return (path[0] && path[1] == ':' && separator(path[2])) || (separator(path[0]) && separator(path[1]));
}

// UTF-8 text of the extended form of a path, or null (see extended_path).
static char *extended_text(const char *path) {
  if (!path[0]) return nullptr;
  char *current = absolute_text(path) ? nullptr : current_folder(path);
  char *result = extended_path(path, current);
  free(current);
  return result;
}

// Every name goes to the file system in the extended form, so that deep trees
// extract as they do elsewhere, whatever the Windows version or its settings.
wchar_t *system_path(const char *path) {
  char *extended = extended_text(path);
  wchar_t *result = extended ? wide_text(extended) : nullptr;
  free(extended);
  return result;
}

// The runtime's open flags for a stdio mode text, without the letters that
// only say how the stream is opened.
static int descriptor_flags(const char *mode) {
  int flags = strchr(mode, 'b') ? _O_BINARY : _O_TEXT;
  if (strchr(mode, '+')) return flags | _O_RDWR;
  return flags | (mode[0] == 'r' ? _O_RDONLY : _O_WRONLY);
}

// Streams are opened by the system call itself, never by the runtime's
// _wfopen, so that the name reaches the system exactly as formed above and the
// creation of a new file ("x") uses CREATE_NEW, which fails when anything, a
// link included, stands at the path. Sharing is the runtime's default.
static FILE *open_stream(const wchar_t *path, const char *mode) {
  bool update = strchr(mode, '+') != nullptr;
  DWORD access = mode[0] == 'r' ? GENERIC_READ : GENERIC_WRITE;
  if (update) access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = mode[0] == 'r' ? OPEN_EXISTING : mode[0] == 'a' ? OPEN_ALWAYS : CREATE_ALWAYS;
  if (strchr(mode, 'x')) disposition = CREATE_NEW;
  DWORD share = FILE_SHARE_READ | (disposition == CREATE_NEW ? 0 : FILE_SHARE_WRITE);
  HANDLE handle = CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  // Only a file on disk is a stream here: a device or a pipe could hold a read forever.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return nullptr;
  }
  int flags = descriptor_flags(mode) | (mode[0] == 'a' ? _O_APPEND : 0);
  int fd = _open_osfhandle((intptr_t)handle, flags);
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
  char16_t *checked = wide(mode);
  free(checked);
  if (!checked || !strchr("rwa", mode[0])) return nullptr;
  wchar_t *name = system_path(path);
  FILE *file = name ? open_stream(name, mode) : nullptr;
  free(name);
  return file;
}

// CREATE_NEW fails when anything, a link included, stands at the path.
intptr_t sys_create_new(const char *path) {
  wchar_t *name = system_path(path);
  if (!name) return -1;
  HANDLE handle =
      CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  free(name);
  return handle == INVALID_HANDLE_VALUE ? -1 : (intptr_t)handle;
}

int sys_write_all(intptr_t file, const void *data, size_t size) {
  const char *at = (const char *)data;
  while (size > 0) {
    DWORD want = size < ((size_t)1 << 30) ? (DWORD)size : (DWORD)1 << 30;
    DWORD put = 0;
    if (!WriteFile((HANDLE)file, at, want, &put, nullptr) || put == 0) return 1;
    at += put;
    size -= put;
  }
  return 0;
}

int sys_close_file(intptr_t file) { return CloseHandle((HANDLE)file) ? 0 : 1; }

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
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(private_folder_rights, SDDL_REVISION_1,
                                                           &descriptor, nullptr)) {
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    code = folder_code(CreateDirectoryW(name, &attributes));
    DWORD reason = GetLastError();  // for sys_error_text
    LocalFree(descriptor);
    SetLastError(reason);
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
bool delete_on_close(HANDLE handle) {
  FILE_DISPOSITION_INFO info = {TRUE};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info) != 0;
}

// The names in an open folder, read through its handle: a listing by name
// would open the folder again, and must not (the handle shares no deletion).
int list_open_folder(HANDLE folder, char ***names, size_t *count) {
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

// Windows copies whole files only: ranges are read and written.
OrvU64 sys_copy_range(FILE *, OrvU64, intptr_t, OrvU64) { return 0; }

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

// Absolute, cleaned up as the system would, in the usual spelling; null for
// what the extended form refuses (a device name, a trailing dot or blank).
char *sys_full_path(const char *path) {
  char *extended = extended_text(path);
  char *result = extended ? usual_path(extended) : nullptr;
  free(extended);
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
    char *spelled =
        GetFinalPathNameByHandleW(handle, final_name, needed + 1, 0) ? utf8_text(final_name) : nullptr;
    if (spelled) {
      // The system answers in the extended form; what the program shows never has it.
      *out = usual_path(spelled);
      free(spelled);
      code = SYS_OK;
    }
    free(final_name);
  }
  CloseHandle(handle);
  return code;
}

bool sys_names_ignore_case(void) { return true; }
