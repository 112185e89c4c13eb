// Interrupts (Linux): SIGINT, SIGTERM and SIGHUP go to the caller's handler,
// and ending "as the signal would have" raises it again with its default action.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "common.h"

static const int interrupts[] = {SIGINT, SIGTERM, SIGHUP};

int orv_catch_interrupts(OrvInterruptHandler handler) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int signal : interrupts) sigaddset(&action.sa_mask, signal);
  // Calls in progress carry on: the handler only sets a flag that the work checks.
  action.sa_flags = SA_RESTART;
  int failed = 0;
  for (int signal : interrupts)
    if (sigaction(signal, &action, nullptr) != 0) failed = 1;
  return failed;
}

void orv_end_interrupted(int signal) {
  fflush(stdout);
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);  // a signal whose default action does not end the process
}
