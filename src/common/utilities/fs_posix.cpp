// File-system system calls of the utility library (Linux). Each path is
// checked as strict UTF-8 and its backslashes become "/" before the call, and
// every descriptor opened here is close-on-exec.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "posix.h"
#include "utilities_internal.h"

static bool valid_text(const char *s) {
  char16_t *converted = wide(s);
  free(converted);
  return converted != nullptr;
}

char *native_path(const char *path) {
  if (!valid_text(path)) return nullptr;
  char *out = orv_strdup(path);
  for (char *p = out; *p; p++)
    if (*p == '\\') *p = '/';
  return out;
}

// The open flags of a stdio mode text ("r", "w", "a", each with "+", "b", "x").
static int open_flags(const char *mode) {
  int flags = strchr(mode, '+') ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
  if (mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
  if (mode[0] == 'a') flags |= O_CREAT | O_APPEND;
  // With O_CREAT, O_EXCL also refuses a symbolic link at the path, even a dangling one.
  if (strchr(mode, 'x')) flags |= O_EXCL;
  return flags;
}

FILE *sys_fopen(const char *path, const char *mode) {
  if (!valid_text(mode) || !strchr("rwa", mode[0])) return nullptr;
  char *name = native_path(path);
  if (!name) return nullptr;
  // Without blocking, so that a FIFO or a device cannot hold the open; only a
  // regular file is a stream here (a folder would only fail later, and a copy
  // would have truncated its destination by then).
  int fd = open(name, open_flags(mode) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  free(name);
  if (fd < 0) return nullptr;
  struct stat info;
  int status = fcntl(fd, F_GETFL);
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || status == -1 ||
      fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  char stream_mode[8];
  stream_mode_of(mode, stream_mode);
  FILE *file = fdopen(fd, stream_mode);
  if (!file) close(fd);
  return file;
}

intptr_t sys_create_new(const char *path) {
  char *name = native_path(path);
  if (!name) return -1;
  // O_EXCL with O_CREAT refuses anything at the path, a dangling link too, so
  // what is opened is always a new regular file and needs no status check.
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  free(name);
  return fd;
}

// Pieces of at most 64 KiB: a 1 MiB write at a 1 MiB offset makes Linux
// (6.18, ext4) back it with a 1 MiB page-cache folio, and allocating those on a
// busy machine cost more system time than the copy itself (a 2 GiB card took
// 5.2 s of system time against 2.4 s in 64 KiB pieces).
static const size_t WRITE_PIECE = 65536;

int sys_write_all(intptr_t file, const void *data, size_t size) {
  const char *at = (const char *)data;
  while (size > 0) {
    ssize_t put = write((int)file, at, size < WRITE_PIECE ? size : WRITE_PIECE);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return 1;
    at += put;
    size -= (size_t)put;
  }
  return 0;
}

int sys_close_file(intptr_t file) { return close((int)file) == 0 ? 0 : 1; }

uint32_t sys_attributes(const char *path) {
  char *name = native_path(path);
  if (!name) return SYS_ATTR_INVALID;
  struct stat info;
  uint32_t word = SYS_ATTR_INVALID;
  if (lstat(name, &info) == 0) {
    word = 0;
    if (S_ISDIR(info.st_mode)) word |= SYS_ATTR_FOLDER;
    if (S_ISLNK(info.st_mode)) {
      // A link to a folder counts as a folder, as a folder link does elsewhere.
      word |= SYS_ATTR_LINK;
      struct stat target;
      if (stat(name, &target) == 0 && S_ISDIR(target.st_mode)) word |= SYS_ATTR_FOLDER;
    }
  }
  free(name);
  return word;
}

static int make_folder(const char *path, bool private_folder) {
  char *name = native_path(path);
  if (!name) return SYS_FAILED;
  int code = SYS_OK;
  if (mkdir(name, private_folder ? 0700 : 0777) != 0) {
    code = errno == EEXIST ? SYS_EXISTS : errno == ENOENT || errno == ENOTDIR ? SYS_NOT_FOUND : SYS_FAILED;
  } else if (private_folder && chmod(name, 0700) != 0) {
    // The umask may have taken owner bits; a folder we cannot open up to 0700 is of no use.
    // Gone already: another run's sweep took it before it was held, so the name
    // counts as taken and the caller tries the next one.
    int reason = errno;
    if (reason != ENOENT) rmdir(name);
    errno = reason;
    code = reason == ENOENT ? SYS_EXISTS : SYS_FAILED;
  }
  int reason = errno;  // for sys_error_text
  free(name);
  errno = reason;
  return code;
}

int sys_mkdir(const char *path) { return make_folder(path, false); }

int sys_mkdir_private(const char *path) { return make_folder(path, true); }

// The names in an open folder, sorted; false when it cannot be read or holds
// a name that is not UTF-8 (the folder then stays as it is).
static bool folder_names(int fd, char ***names, size_t *count) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);  // closedir closes the descriptor it was given
  if (copy < 0) return false;
  DIR *stream = fdopendir(copy);
  if (!stream) {
    close(copy);
    return false;
  }
  char **list = nullptr;
  size_t n = 0, capacity = 0;
  bool good = true;
  for (;;) {
    errno = 0;
    struct dirent *entry = readdir(stream);
    if (!entry) {
      good = errno == 0;
      break;
    }
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (!valid_text(name)) {
      good = false;
      break;
    }
    if (n == capacity) {
      capacity = capacity ? capacity * 2 : 32;
      list = (char **)orv_realloc(list, capacity * sizeof *list);
    }
    list[n++] = orv_strdup(name);
  }
  closedir(stream);
  if (!good) {
    orv_free_strings(list, n);
    return false;
  }
  if (n >= 2)
    qsort(list, n, sizeof *list,
          [](const void *a, const void *b) { return strcmp(*(char *const *)a, *(char *const *)b); });
  *names = list;
  *count = n;
  return true;
}

// Removes `name` inside the open folder `parent` (shown as `path` to the hook).
// The folder is opened relative to its parent, never through a link, and
// listed and emptied through that descriptor, so that swapping it (or an
// ancestor) for a link at any moment cannot lead the walk out of the tree.
static int remove_at(int parent, const char *name, const char *path, SysTreeHook hook, void *data) {
  if (hook) hook(data, path);
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Not a folder (ENOTDIR), or a link (ELOOP): the entry itself goes.
    if (errno == ENOTDIR || errno == ELOOP) return unlinkat(parent, name, 0) == 0 ? 0 : 1;
    return 1;
  }
  char **names = nullptr;
  size_t count = 0;
  if (!folder_names(fd, &names, &count)) {
    close(fd);
    return 1;
  }
  int failed = 0;
  for (size_t i = 0; i < count; i++) {
    char *child = orv_path_join(path, names[i]);
    failed |= remove_at(fd, names[i], child, hook, data);
    free(child);
  }
  orv_free_strings(names, count);
  close(fd);
  if (unlinkat(parent, name, AT_REMOVEDIR) != 0) failed = 1;
  return failed;
}

int sys_remove_tree(const char *path, SysTreeHook hook, void *data) {
  char *name = native_path(path);
  if (!name) return 1;
  // Split off the last component; the folders above it are the caller's.
  size_t n = strlen(name);
  while (n > 1 && name[n - 1] == '/') name[--n] = '\0';
  char *slash = strrchr(name, '/');
  const char *last = slash ? slash + 1 : name;
  int result = 1;
  if (*last && strcmp(last, ".") != 0 && strcmp(last, "..") != 0) {
    char *above = slash ? orv_strdup(slash == name ? "/" : name) : orv_strdup(".");
    if (slash && slash != name) above[slash - name] = '\0';
    int parent = open(above, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
      result = remove_at(parent, last, path, hook, data);
      close(parent);
    }
    free(above);
  }
  free(name);
  return result;
}

void sync_parent(const char *path) {
  char *parent = orv_dirname(path);
  int folder = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  free(parent);
  if (folder < 0) return;
  fsync(folder);
  close(folder);
}

int rename_folder_new(const char *from, const char *to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return 1;
  // A file system without the flag: only where nothing is there now.
  struct stat there;
  return lstat(to, &there) != 0 && errno == ENOENT && rename(from, to) == 0 ? 0 : 1;
}

int sys_replace(const char *src, const char *dst) {
  char *from = native_path(src);
  char *to = native_path(dst);
  int result = 1;
  struct stat info;
  if (from && to && lstat(from, &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      // A folder never replaces anything.
      result = rename_folder_new(from, to);
    } else {
      result = rename(from, to) == 0 ? 0 : 1;
    }
    if (result == 0) sync_parent(to);
  }
  free(from);
  free(to);
  return result;
}

int sys_make_executable(const char *path) {
  char *name = native_path(path);
  struct stat info;
  if (name && stat(name, &info) == 0) {
    mode_t mode = info.st_mode & 07777;
    // An execute bit wherever a read bit is set.
    mode |= (mode & 0444) >> 2;
    chmod(name, mode);
  }
  free(name);
  return 0;
}

OrvU64 sys_file_size(const char *path) {
  char *name = native_path(path);
  struct stat info;
  OrvU64 size = 0;
  if (name && stat(name, &info) == 0 && !S_ISDIR(info.st_mode)) size = (OrvU64)info.st_size;
  free(name);
  return size;
}

int sys_read_at(FILE *file, OrvU64 offset, void *buffer, size_t size) {
  int descriptor = fileno(file);
  // No bytes: still refused by a stream without positions, such as a pipe.
  if (size == 0) return offset > (OrvU64)INT64_MAX || pread(descriptor, buffer, 0, (off_t)offset) < 0;
  char *at = (char *)buffer;
  while (size > 0) {
    if (offset > (OrvU64)INT64_MAX) return 1;
    size_t want = size < ((size_t)1 << 30) ? size : ((size_t)1 << 30);
    ssize_t got = pread(descriptor, at, want, (off_t)offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 1;  // an error, or the end of the file before `size` bytes
    at += got;
    offset += (OrvU64)got;
    size -= (size_t)got;
  }
  return 0;
}

// copy_file_range moves the bytes between page caches, or shares the blocks
// on a file system that can; where it is missing or refuses (another file
// system on an old kernel, a special file), the caller reads and writes.
OrvU64 sys_copy_range(FILE *from, OrvU64 offset, intptr_t to, OrvU64 size) {
  OrvU64 done = 0;
  while (done < size && offset + done <= (OrvU64)INT64_MAX) {
    off_t at = (off_t)(offset + done);
    OrvU64 left = size - done;
    ssize_t moved =
        copy_file_range(fileno(from), &at, (int)to, nullptr, left < (1u << 30) ? left : (1u << 30), 0);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) break;
    done += (OrvU64)moved;
  }
  return done;
}

int sys_stream_size(FILE *file, OrvU64 *size) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || info.st_size < 0) return 1;
  *size = (OrvU64)info.st_size;
  return 0;
}

void sys_read_sequential(FILE *file) {
  // Only a hint: a larger read-ahead where the system offers one.
  (void)posix_fadvise(fileno(file), 0, 0, POSIX_FADV_SEQUENTIAL);
}

OrvU64 sys_free_space(const char *path) {
  char *name = native_path(path);
  struct statvfs info;
  OrvU64 bytes = 0;
  if (name && statvfs(name, &info) == 0) bytes = (OrvU64)info.f_bavail * (OrvU64)info.f_frsize;
  free(name);
  return bytes;
}

struct SysDir {
  DIR *stream;
};

SysDir *sys_open_dir(const char *path) {
  char *name = native_path(path);
  if (!name) return nullptr;
  int fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  free(name);
  if (fd < 0) return nullptr;
  DIR *stream = fdopendir(fd);
  if (!stream) {
    close(fd);
    return nullptr;
  }
  SysDir *dir = (SysDir *)orv_alloc(sizeof(SysDir));
  dir->stream = stream;
  return dir;
}

int sys_next_name(SysDir *dir, const char **name) {
  errno = 0;
  struct dirent *entry = readdir(dir->stream);
  if (!entry) return errno == 0 ? 0 : -1;
  if (!valid_text(entry->d_name)) return -1;
  *name = entry->d_name;
  return 1;
}

void sys_close_dir(SysDir *dir) {
  closedir(dir->stream);
  free(dir);
}

// Resolves "." and ".." and repeated separators in an absolute path that uses
// "/" only; ".." at the root stays at the root.
static void resolve_dots(char *path) {
  size_t out = 1;  // after the leading "/"
  const char *p = path + 1;
  while (*p) {
    while (*p == '/') p++;
    if (!*p) break;
    const char *end = p;
    while (*end && *end != '/') end++;
    size_t length = (size_t)(end - p);
    if (length == 1 && p[0] == '.') {
      // nothing
    } else if (length == 2 && p[0] == '.' && p[1] == '.') {
      while (out > 1 && path[out - 1] != '/') out--;  // drop the last component
      if (out > 1) out--;                             // and its separator
    } else {
      if (out > 1) path[out++] = '/';
      memmove(path + out, p, length);
      out += length;
    }
    p = end;
  }
  path[out] = '\0';
}

char *sys_full_path(const char *path) {
  if (!path[0]) return nullptr;  // an empty name is no place, not the working folder
  char *name = native_path(path);
  if (!name) return nullptr;
  if (name[0] != '/') {
    char *here = getcwd(nullptr, 0);
    if (!here) {
      free(name);
      return nullptr;
    }
    char *joined = orv_path_join(here, name);
    free(here);
    free(name);
    name = joined;
    if (name[0] != '/') {  // a working folder that is not absolute (unreachable) cannot anchor it
      free(name);
      return nullptr;
    }
  }
  resolve_dots(name);
  return name;
}

int sys_final_path(const char *full, char **out) {
  char *name = native_path(full);
  if (!name) return SYS_FAILED;
  char *resolved = realpath(name, nullptr);
  int error = errno;
  free(name);
  if (resolved) {
    // Hand out a block of the library's own heap.
    *out = orv_strdup(resolved);
    free(resolved);
    return SYS_OK;
  }
  return error == ENOENT || error == ENOTDIR ? SYS_NOT_FOUND : SYS_FAILED;
}

bool sys_names_ignore_case(void) { return false; }
