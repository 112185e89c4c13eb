#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common.h"

// A one-slot queue between two threads, the way the copies use the gate: every
// value handed over arrives once and in order, and neither side sleeps through
// a wake (the test would hang).
TEST(Gate, HandsEveryValueOverInOrder) {
  OrvGate *gate = orv_gate_new();
  ASSERT_NE(gate, nullptr);
  const int count = 20000;
  int slot = 0;  // 0 while empty
  std::vector<int> received;
  std::thread taker([&] {
    orv_gate_enter(gate);
    for (int taken = 0; taken < count; taken++) {
      while (slot == 0) orv_gate_wait(gate);
      received.push_back(slot);
      slot = 0;
      orv_gate_wake(gate);
    }
    orv_gate_leave(gate);
  });
  for (int i = 1; i <= count; i++) {
    orv_gate_enter(gate);
    while (slot != 0) orv_gate_wait(gate);
    slot = i;
    orv_gate_wake(gate);
    orv_gate_leave(gate);
  }
  taker.join();
  orv_gate_free(gate);
  ASSERT_EQ(received.size(), (size_t)count);
  for (int i = 0; i < count; i++)
    if (received[i] != i + 1) FAIL() << "value " << received[i] << " at position " << i;
}
