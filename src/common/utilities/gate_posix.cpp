// Hand-over between threads (POSIX): the C++ runtime's lock and condition,
// which sit directly on the system's own.
#include <condition_variable>
#include <mutex>
#include <new>

#include "common.h"

struct OrvGate {
  std::mutex lock;
  std::condition_variable moved;
};

OrvGate *orv_gate_new(void) { return new (std::nothrow) OrvGate(); }

void orv_gate_free(OrvGate *gate) { delete gate; }

void orv_gate_enter(OrvGate *gate) { gate->lock.lock(); }

void orv_gate_leave(OrvGate *gate) { gate->lock.unlock(); }

void orv_gate_wait(OrvGate *gate) {
  // Adopts the lock the caller already holds and gives it back held.
  std::unique_lock<std::mutex> hold(gate->lock, std::adopt_lock);
  gate->moved.wait(hold);
  hold.release();
}

void orv_gate_wake(OrvGate *gate) { gate->moved.notify_all(); }
