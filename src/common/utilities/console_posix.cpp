// Console hook: make sure descriptors 1 and 2 are open before anything else
// opens a file, so that no output file can take a standard descriptor's number
// and receive the program's messages.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common.h"

static void ensure_open(int fd) {
  if (fcntl(fd, F_GETFD) != -1) return;  // open descriptors are never touched
  int opened = open("/dev/tty", O_WRONLY | O_NOCTTY);
  if (opened < 0) opened = open("/dev/null", O_WRONLY);
  if (opened < 0) return;
  if (opened != fd) {
    dup2(opened, fd);
    close(opened);
  }
}

int orv_is_terminal(FILE *stream) {
  int fd = fileno(stream);
  return fd >= 0 && isatty(fd) ? 1 : 0;
}

void orv_tool_console(void) {
  ensure_open(1);
  ensure_open(2);
}

// The arguments main receives are already the bytes that were typed.
void orv_tool_arguments(int *, char ***) {}
