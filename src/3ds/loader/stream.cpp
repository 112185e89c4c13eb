// The streamed pass over a span of the input: blocks read one ahead on a
// second thread and handed, in order, to the pass that uses them.
#include <cstdlib>
#include <thread>

#include "passes.h"

// Reads the blocks of a span into two buffers on a thread of its own, one
// block ahead of the pass that uses them. Its reads record into a reader of
// its own; the pass takes over the failure when it reaches the failed block,
// so the failure reported is the one a single thread would have met first.
struct ReadAhead {
  CtrReader reader;
  char error[512];
  CtrSpan span;
  uint8_t *buffer;
  OrvGate *gate;
  uint64_t filled;  // blocks read
  uint64_t used;    // blocks used
  bool failed;
  bool stop;
};

static void read_blocks(ReadAhead *a) {
  orv_gate_enter(a->gate);
  for (uint64_t k = 0, at = 0; at < a->span.size; k++) {
    while (k - a->used >= 2 && !a->stop) orv_gate_wait(a->gate);
    if (a->stop) break;
    orv_gate_leave(a->gate);
    size_t take = ctr_block_for(a->span.size - at);
    bool ok = ctr_read(&a->reader, a->span, at, a->buffer + (k & 1) * CTR_BLOCK, take);
    at += take;
    orv_gate_enter(a->gate);
    if (!ok)
      a->failed = true;
    else
      a->filled = k + 1;
    orv_gate_wake(a->gate);
    if (!ok) break;
  }
  orv_gate_leave(a->gate);
}

// Gives the blocks of `span` to `consume` with the reads ahead on a second
// thread; false when that thread could not start, and the caller reads alone.
static bool stream_ahead(CtrReader *r, CtrSpan span, CtrConsume consume, void *state, uint8_t *buffer,
                         bool *ok) {
  ReadAhead a{};
  a.reader = *r;
  // Progress is told (or counted) from this thread, as blocks are used.
  a.reader.run = nullptr;
  a.reader.counted = nullptr;
  a.reader.result = ORV_CTR_EXTRACT_OK;
  a.reader.error = a.error;
  a.reader.error_size = sizeof a.error;
  a.span = span;
  a.buffer = buffer;
  if (!(a.gate = orv_gate_new())) return false;
  std::thread reader;
  if (!ctr_start_thread(&reader, read_blocks, &a)) {
    orv_gate_free(a.gate);
    return false;
  }
  for (uint64_t k = 0, at = 0; *ok && at < span.size; k++) {
    size_t take = ctr_block_for(span.size - at);
    orv_gate_enter(a.gate);
    while (a.filled <= k && !a.failed) orv_gate_wait(a.gate);
    bool read = a.filled > k;
    orv_gate_leave(a.gate);
    // Past a failure the reading thread has stopped and changes nothing more.
    if (!read)
      *ok = ctr_fail(r, a.reader.result, "%s", a.error);
    else if (!consume(r, state, span.offset + at, buffer + (k & 1) * CTR_BLOCK, take))
      *ok = false;
    else
      ctr_progress(r, take);
    at += take;
    orv_gate_enter(a.gate);
    a.used = k + 1;
    if (!*ok) a.stop = true;
    orv_gate_wake(a.gate);
    orv_gate_leave(a.gate);
  }
  reader.join();
  orv_gate_free(a.gate);
  return true;
}

bool ctr_stream(CtrReader *r, CtrSpan span, CtrConsume consume, void *state) {
  bool ahead = span.size > CTR_BLOCK;
  uint8_t *buffer = (uint8_t *)malloc(ahead ? 2 * CTR_BLOCK : ctr_block_for(span.size) + 1);
  if (!buffer) return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "out of memory");
  bool ok = true;
  if (!ahead || !stream_ahead(r, span, consume, state, buffer, &ok)) {
    for (uint64_t at = 0; ok && at < span.size;) {
      size_t take = ctr_block_for(span.size - at);
      ok = ctr_read(r, span, at, buffer, take) && consume(r, state, span.offset + at, buffer, take);
      at += take;
    }
  }
  free(buffer);
  return ok;
}
