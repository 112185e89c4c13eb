// RomFS files filled on worker threads. The walk still creates every file
// itself, in order, so each name conflict shows as one thread would meet it;
// only the reads and writes of a file's bytes and its close move to a worker.
// Creations in different folders and the data of many files then overlap.
//
// A failed fill is reported as one thread would have met it: fills run in
// the order they were handed over, so any fill that fails came before
// whatever the walk met after handing it over, and of several the first
// handed over wins.
#include "fill_workers.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

static const size_t WORKERS = 2;
// Files handed over and not yet taken: each holds an open descriptor.
static const size_t WAITING = 64;

struct Fill {
  OrvFile file;
  CtrSpan span;
  FILE *input;
  bool staged;  // `input` is the stage's own copy: no pass guards it
  uint64_t order;
  bool checked;  // the bytes must have the digest `expected`
  uint8_t expected[32];
};

struct CtrOutputs {
  CtrReader base;  // what a worker's reads share with the walk's
  OrvGate *gate;
  std::thread workers[WORKERS];
  size_t started;
  uint8_t *buffers[WORKERS];
  Fill waiting[WAITING];
  size_t first;  // the oldest waiting fill
  size_t count;  // fills waiting
  size_t busy;   // fills taken and not yet done
  uint64_t handed;
  bool closing;
  bool failed;
  uint64_t failed_order;
  OrvCtrExtractResult result;
  char error[512];
};

// A checked fill's digest; a failure to take it is reported once the copy is known good.
struct Digest {
  EVP_MD_CTX *context;
  bool hashing;
};

static bool digest_block(CtrReader *, void *state, uint64_t, const uint8_t *data, size_t size) {
  Digest *d = (Digest *)state;
  if (d->hashing && EVP_DigestUpdate(d->context, data, size) != 1) d->hashing = false;
  return true;
}

// The same steps, and messages, as a copy on the caller's thread.
static bool fill_file(CtrReader *r, const Fill &f, uint8_t *buffer) {
  Digest d = {f.checked ? EVP_MD_CTX_new() : nullptr, false};
  d.hashing = d.context && EVP_DigestInit_ex(d.context, EVP_sha256(), nullptr) == 1;
  bool copied = ctr_move(r, f.span, f.file, buffer, f.checked ? digest_block : nullptr, &d);
  bool flushed = !copied || ctr_file_written(r, f.file, f.span.size);
  if (orv_close_file(f.file) != 0) copied = false;
  uint8_t digest[32];
  bool hashing = d.hashing && EVP_DigestFinal_ex(d.context, digest, nullptr) == 1;
  EVP_MD_CTX_free(d.context);
  if (!copied) return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot copy archive section");
  if (f.checked && !hashing) return ctr_digest_failed(r);
  if (f.checked && !ctr_same_digest(digest, f.expected))
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "content SHA-256 mismatch");
  return flushed;
}

static void work(CtrOutputs *o, uint8_t *buffer) {
  char error[sizeof o->error];
  orv_gate_enter(o->gate);
  for (;;) {
    while (o->count == 0 && !o->closing) orv_gate_wait(o->gate);
    if (o->count == 0) break;
    Fill f = o->waiting[o->first];
    o->first = (o->first + 1) % WAITING;
    o->count--;
    o->busy++;
    // Past a failure only earlier fills matter, and every waiting one is later.
    bool skip = o->failed;
    orv_gate_wake(o->gate);
    orv_gate_leave(o->gate);
    CtrReader reader = o->base;
    reader.input = f.input;
    reader.staged_input = f.staged;
    reader.error = error;
    reader.error_size = sizeof error;
    bool ok = true;
    if (skip)
      orv_close_file(f.file);
    else
      ok = fill_file(&reader, f, buffer);
    orv_gate_enter(o->gate);
    if (!ok && (!o->failed || f.order < o->failed_order)) {
      o->failed = true;
      o->failed_order = f.order;
      o->result = reader.result;
      memcpy(o->error, error, sizeof error);
    }
    o->busy--;
    orv_gate_wake(o->gate);
  }
  orv_gate_leave(o->gate);
}

CtrOutputs *ctr_outputs_begin(CtrReader *r) {
  // With one processor the walk fills alone.
  if (orv_cpu_count() < 2) return nullptr;
  CtrOutputs *o = new (std::nothrow) CtrOutputs();
  if (!o) return nullptr;
  // Each worker reads its own file into its own error buffer.
  o->base = ctr_pass_reader(r, nullptr, 0);
  o->base.hooks = r->hooks;
  o->base.identity = r->identity;
  if (!(o->gate = orv_gate_new())) {
    delete o;
    return nullptr;
  }
  for (size_t i = 0; i < WORKERS; i++) {
    if (!(o->buffers[i] = (uint8_t *)malloc(CTR_BLOCK))) break;
    if (!ctr_start_thread(&o->workers[i], work, o, o->buffers[i])) break;
    o->started++;
  }
  if (o->started == 0) {
    ctr_outputs_end(r, o);
    return nullptr;
  }
  return o;
}

bool ctr_outputs_fill(CtrOutputs *o, OrvFile file, CtrSpan span, const CtrReader *from,
                      const uint8_t *expected) {
  orv_gate_enter(o->gate);
  while (o->count == WAITING && !o->failed) orv_gate_wait(o->gate);
  bool failed = o->failed;
  if (!failed) {
    Fill &f = o->waiting[(o->first + o->count) % WAITING];
    f = Fill{file, span, from->input, from->staged_input, o->handed++, expected != nullptr, {}};
    if (expected) memcpy(f.expected, expected, sizeof f.expected);
    o->count++;
    orv_gate_wake(o->gate);
  }
  orv_gate_leave(o->gate);
  if (failed) orv_close_file(file);
  return !failed;
}

// A failed fill came before anything the caller met after handing that file over.
static void take_failure(CtrReader *r, const CtrOutputs *o) {
  if (!o->failed) return;
  r->result = ORV_CTR_EXTRACT_OK;
  ctr_fail(r, o->result, "%s", o->error);
}

bool ctr_outputs_drain(CtrReader *r, CtrOutputs *o) {
  if (!o) return r->result == ORV_CTR_EXTRACT_OK;
  orv_gate_enter(o->gate);
  while (o->count != 0 || o->busy != 0) orv_gate_wait(o->gate);
  orv_gate_leave(o->gate);
  take_failure(r, o);
  return r->result == ORV_CTR_EXTRACT_OK;
}

bool ctr_outputs_end(CtrReader *r, CtrOutputs *o) {
  if (!o) return r->result == ORV_CTR_EXTRACT_OK;
  orv_gate_enter(o->gate);
  o->closing = true;
  orv_gate_wake(o->gate);
  orv_gate_leave(o->gate);
  for (size_t i = 0; i < o->started; i++) o->workers[i].join();
  for (uint8_t *buffer : o->buffers) free(buffer);
  orv_gate_free(o->gate);
  take_failure(r, o);
  delete o;
  return r->result == ORV_CTR_EXTRACT_OK;
}
