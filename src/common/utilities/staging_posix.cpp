// Staging folders on Linux: their holds (flock, which ends with the process
// however it ends, and which NFS carries to other machines), the flushing of
// what was written into them, and their publication.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "posix.h"

// A large file's writeback starts now, while the run goes on hashing, so
// that the flush before publication finds little left to wait for (with GiBs
// of memory, the system would otherwise hold it all until then). Small files
// wait for that flush: starting each one's writeback alone made writing 20000
// files of 4 KiB 2.8 times slower. Only a hint: a failed writeback shows in
// sys_flush_volume.
static const OrvU64 EARLY_WRITEBACK = 4u << 20;

int sys_file_written(intptr_t file, OrvU64 size) {
  if (size >= EARLY_WRITEBACK) (void)sync_file_range((int)file, 0, 0, SYNC_FILE_RANGE_WRITE);
  return 0;
}

// Where the system keeps dirty pages for minutes, a file of a GiB would
// otherwise reach the disk only when it is closed, and the disk would idle
// while it is written. Writers report every block; a stretch starts when
// the block that completes it is written.
static const OrvU64 STRETCH = 8u << 20;

void sys_file_progress(intptr_t file, OrvU64 written) {
  if (written != 0 && written % STRETCH == 0)
    (void)sync_file_range((int)file, (off_t)(written - STRETCH), (off_t)STRETCH, SYNC_FILE_RANGE_WRITE);
}

// One syncfs for the whole tree: a flush per file and folder would commit the
// journal once each (30000 commits for 30000 small files). It reports a
// writeback error met on the volume since the hold was opened.
int sys_flush_volume(intptr_t hold) { return syncfs((int)hold) == 0 ? 0 : 1; }

int sys_publish_folder(const char *src, const char *dst, bool durable) {
  char *from = native_path(src);
  char *to = native_path(dst);
  int result = 1;
  if (from && to) {
    result = rename_folder_new(from, to);
    // The rename is done and cannot be undone: a failed sync of it is not a
    // failed publication.
    if (result == 0 && durable) sync_parent(to);
  }
  free(from);
  free(to);
  return result;
}

// Both holds are the same exclusive flock, asked without waiting.
static int lock_folder(const char *path, intptr_t *hold) {
  char *name = native_path(path);
  if (!name) return SYS_FAILED;
  int fd = open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    free(name);
    return errno == ENOENT ? SYS_NOT_FOUND : SYS_FAILED;
  }
  int code = SYS_OK;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    code = errno == EWOULDBLOCK ? SYS_EXISTS : SYS_FAILED;
    break;
  }
  struct stat info;
  if (code == SYS_OK && fstat(fd, &info) != 0)
    code = SYS_FAILED;
  else if (code == SYS_OK && info.st_nlink == 0)  // removed between the open and the lock
    code = SYS_NOT_FOUND;
  // Renamed between the open and the lock: a run that published it and let go.
  // The lock then holds the published output, which no longer has this name.
  struct stat there;
  if (code == SYS_OK && lstat(name, &there) != 0)
    code = errno == ENOENT ? SYS_NOT_FOUND : SYS_FAILED;
  else if (code == SYS_OK && (there.st_dev != info.st_dev || there.st_ino != info.st_ino))
    code = SYS_NOT_FOUND;
  free(name);
  if (code != SYS_OK) {
    int saved = errno;
    close(fd);
    errno = saved;
    return code;
  }
  *hold = fd;
  return SYS_OK;
}

int sys_hold_folder(const char *path, intptr_t *hold) { return lock_folder(path, hold); }

int sys_take_folder(const char *path, intptr_t *hold) { return lock_folder(path, hold); }

void sys_release_folder(intptr_t hold) { close((int)hold); }

int sys_list_taken(const char *path, intptr_t, char ***names, size_t *count) {
  return orv_list_dir(path, names, count);
}

int sys_remove_taken(const char *path, intptr_t hold) {
  int result = sys_remove_tree(path, nullptr, nullptr);
  close((int)hold);
  return result;
}

char *sys_error_text(void) { return orv_strdup(strerror(errno)); }
