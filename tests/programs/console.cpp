// Calls the console hook, then opens a file and reports, into the file named by
// argv[1], which descriptor the file got and whether standard output and error
// have descriptors.
#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>

#include "common.h"

int main(int argc, char **argv) {
  if (argc < 2) return 100;
  orv_tool_console();
  FILE *report = orv_fopen(argv[1], "wb");
  if (!report) return 101;
  int fd = fileno(report);
#ifdef _WIN32
  bool out = _fileno(stdout) >= 0 && _get_osfhandle(_fileno(stdout)) >= 0;
  bool err = _fileno(stderr) >= 0 && _get_osfhandle(_fileno(stderr)) >= 0;
#else
  bool out = fcntl(1, F_GETFD) != -1;
  bool err = fcntl(2, F_GETFD) != -1;
#endif
  if (fprintf(report, "standard=%d out=%d err=%d", fd <= 2, out, err) < 0) return 102;
  if (fclose(report) != 0) return 102;
  // Open standard streams are untouched: this reaches the caller's pipe.
  fputs("stdout still here\n", stdout);
  return 0;
}
