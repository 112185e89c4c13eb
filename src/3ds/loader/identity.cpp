// The input's identity: the SHA-256 of the whole input, taken on a second
// thread while the first one validates and copies. It names the default
// output and is compared with the final re-hash before publication.
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "common.h"
#include "internal.h"

struct CtrIdentity {
  // The thread's own reader: the same input and size, its own first failure.
  CtrReader reader;
  char error[512];
  uint8_t digest[32];
  bool ok;
  bool joined;
  std::atomic<bool> stop;
  // Progress, also read by the other thread's reads.
  std::atomic<uint64_t> hashed;
  std::atomic<bool> done;
  OrvGate *gate;
  std::thread thread;
};

static void advance(CtrIdentity *id, uint64_t hashed, bool done) {
  orv_gate_enter(id->gate);
  id->hashed.store(hashed);
  if (done) id->done.store(true);
  orv_gate_wake(id->gate);
  orv_gate_leave(id->gate);
}

struct Pass {
  CtrIdentity *id;
  EVP_MD_CTX *context;
};

// One block of the pass: hashed, then made usable by the other thread.
static bool hash_block(CtrReader *r, void *state, uint64_t at, const uint8_t *data, size_t size) {
  Pass *pass = (Pass *)state;
  if (pass->id->stop.load()) return false;
  if (EVP_DigestUpdate(pass->context, data, size) != 1)
    return ctr_digest_failed(r);
  advance(pass->id, at + size, false);
  return true;
}

// The reads run ahead on a thread of their own, so that this one only hashes.
static bool hash_input(CtrIdentity *id) {
  CtrReader *r = &id->reader;
  Pass pass = {id, EVP_MD_CTX_new()};
  bool ok = pass.context && EVP_DigestInit_ex(pass.context, EVP_sha256(), nullptr) == 1;
  if (!ok) ctr_digest_failed(r);
  ok = ok && ctr_stream(r, CtrSpan{0, r->size}, hash_block, &pass) && !id->stop.load();
  if (ok && EVP_DigestFinal_ex(pass.context, id->digest, nullptr) != 1)
    ok = ctr_digest_failed(r);
  EVP_MD_CTX_free(pass.context);
  return ok;
}

static void run(CtrIdentity *id) {
  id->ok = hash_input(id);
  advance(id, id->hashed.load(), true);
}

CtrIdentity *ctr_identity_start(const CtrReader *r) {
  CtrIdentity *id = new (std::nothrow) CtrIdentity();
  if (!id) return nullptr;
  if (!(id->gate = orv_gate_new())) {
    delete id;
    return nullptr;
  }
  id->reader = CtrReader{};
  id->reader.input = r->input;
  id->reader.size = r->size;
  id->reader.input_name = r->input_name;
  id->reader.error = id->error;
  id->reader.error_size = sizeof id->error;
  // std::thread reports a thread that cannot start only by throwing.
  try {
    id->thread = std::thread(run, id);
  } catch (const std::system_error &) {
    orv_gate_free(id->gate);
    delete id;
    return nullptr;
  }
  return id;
}

void ctr_identity_reach(CtrIdentity *id, uint64_t end) {
  if (id->hashed.load() >= end || id->done.load()) return;
  orv_gate_enter(id->gate);
  while (id->hashed.load() < end && !id->done.load()) orv_gate_wait(id->gate);
  orv_gate_leave(id->gate);
}

static void join(CtrIdentity *id) {
  if (id->joined) return;
  id->thread.join();
  id->joined = true;
}

void ctr_identity_end(CtrIdentity *id) {
  if (!id) return;
  id->stop.store(true);
  join(id);
  orv_gate_free(id->gate);
  delete id;
}

const uint8_t *ctr_input_hash(CtrReader *r, const CtrPackage *p) {
  CtrIdentity *id = r->identity;
  if (!id) return p->input_hash;
  join(id);
  // The main path's own failure, when it has one, stands.
  if (r->result != ORV_CTR_EXTRACT_OK) return nullptr;
  if (!id->ok) {
    if (id->reader.result == ORV_CTR_EXTRACT_OK)
      ctr_digest_failed(r);
    else
      ctr_fail(r, id->reader.result, "%s", id->error);
    return nullptr;
  }
  return id->digest;
}
