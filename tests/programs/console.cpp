// Calls the console hook, then opens a file and reports, into the file named by
// argv[1], which descriptor the file got and whether descriptors 1 and 2 are open.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common.h"

int main(int argc, char **argv) {
  if (argc < 2) return 100;
  orv_tool_console();
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 101;
  char line[64];
  int n = snprintf(line, sizeof line, "standard=%d out=%d err=%d", fd <= 2, fcntl(1, F_GETFD) != -1,
                   fcntl(2, F_GETFD) != -1);
  if (write(fd, line, (size_t)n) != n) return 102;
  close(fd);
  // Open standard streams are untouched: this reaches the caller's pipe.
  fputs("stdout still here\n", stdout);
  return 0;
}
