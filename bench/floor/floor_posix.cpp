// open, write and close, as the Linux program uses them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "floor.h"

bool floor_folder(const char *path) { return mkdir(path, 0777) == 0; }

bool floor_file(const char *path, const unsigned char *block, size_t block_size, unsigned long long size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && size > 0) {
    size_t take = size < block_size ? (size_t)size : block_size;
    ok = write(fd, block, take) == (ssize_t)take;
    size -= take;
  }
  return close(fd) == 0 && ok;
}
