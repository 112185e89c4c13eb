// Interrupts (Windows): Ctrl-C and Ctrl-Break reach the caller's handler
// through the C runtime, which calls it on the console's control thread.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "common.h"

int orv_catch_interrupts(OrvInterruptHandler handler) {
  int failed = signal(SIGINT, handler) == SIG_ERR;
  if (signal(SIGBREAK, handler) == SIG_ERR) failed = 1;
  return failed;
}

void orv_end_interrupted(int signal) {
  fflush(stdout);
  exit(128 + signal);
}
