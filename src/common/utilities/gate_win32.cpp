// Hand-over between threads (Windows): a slim reader/writer lock and a
// condition variable. The C++ runtime's own lock and condition go through a
// POSIX translation layer built on semaphores and events, which costs a
// kernel object operation on every wait and wake; these do not.
#include <windows.h>

#include <cstdlib>

#include "common.h"

struct OrvGate {
  SRWLOCK lock;
  CONDITION_VARIABLE moved;
};

OrvGate *orv_gate_new(void) {
  OrvGate *gate = (OrvGate *)malloc(sizeof(OrvGate));
  if (!gate) return nullptr;
  InitializeSRWLock(&gate->lock);
  InitializeConditionVariable(&gate->moved);
  return gate;
}

void orv_gate_free(OrvGate *gate) { free(gate); }

void orv_gate_enter(OrvGate *gate) { AcquireSRWLockExclusive(&gate->lock); }

void orv_gate_leave(OrvGate *gate) { ReleaseSRWLockExclusive(&gate->lock); }

void orv_gate_wait(OrvGate *gate) { SleepConditionVariableSRW(&gate->moved, &gate->lock, INFINITE, 0); }

void orv_gate_wake(OrvGate *gate) { WakeAllConditionVariable(&gate->moved); }
