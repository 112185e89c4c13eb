// open, write and close, as the Linux program uses them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "floor.h"

// The program's own piece on Linux: 1 MiB writes at 1 MiB offsets get large
// page-cache folios on ext4, whose copying costs about half again as much, so
// a floor of larger pieces would be slower than the cheapest plain writer.
static const size_t PIECE = 65536;

bool floor_folder(const char *path) { return mkdir(path, 0777) == 0; }

bool floor_file(const char *path, const unsigned char *block, size_t block_size, unsigned long long size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && size > 0) {
    size_t take = block_size < PIECE ? block_size : PIECE;
    if (size < take) take = (size_t)size;
    ok = write(fd, block, take) == (ssize_t)take;
    size -= take;
  }
  return close(fd) == 0 && ok;
}
