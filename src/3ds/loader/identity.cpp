// The input's identity: the SHA-256 of the whole input, taken on a second
// thread while the first one validates and copies. It names the default
// output and is compared with the final re-hash before publication.
#include <openssl/evp.h>

#include <atomic>
#include <new>
#include <thread>

#include "internal.h"

struct CtrIdentityPass {
  // What reads see and wait on; its `pass` points back here.
  CtrIdentity shared;
  // The thread's own reader: the same input and size, its own first failure.
  CtrReader reader;
  char error[512];
  uint8_t digest[32];
  bool ok;
  bool joined;
  std::atomic<bool> stop;
  std::thread thread;
};

struct Pass {
  CtrIdentityPass *id;
  EVP_MD_CTX *context;
};

// One block of the pass: hashed, then made usable by the other thread.
static bool hash_block(CtrReader *r, void *state, uint64_t at, const uint8_t *data, size_t size) {
  Pass *pass = (Pass *)state;
  if (pass->id->stop.load()) return false;
  if (EVP_DigestUpdate(pass->context, data, size) != 1) return ctr_digest_failed(r);
  ctr_mark_advance(&pass->id->shared.mark, at + size, false);
  return true;
}

// The reads run ahead on a thread of their own, so that this one only hashes.
static bool hash_input(CtrIdentityPass *id) {
  CtrReader *r = &id->reader;
  Pass pass = {id, EVP_MD_CTX_new()};
  bool ok = pass.context && EVP_DigestInit_ex(pass.context, EVP_sha256(), nullptr) == 1;
  if (!ok) ctr_digest_failed(r);
  ok = ok && ctr_stream(r, CtrSpan{0, r->size}, hash_block, &pass) && !id->stop.load();
  if (ok && EVP_DigestFinal_ex(pass.context, id->digest, nullptr) != 1) ok = ctr_digest_failed(r);
  EVP_MD_CTX_free(pass.context);
  return ok;
}

static void run(CtrIdentityPass *id) {
  id->ok = hash_input(id);
  ctr_mark_advance(&id->shared.mark, id->shared.mark.passed.load(), true);
}

CtrIdentity *ctr_identity_start(const CtrReader *r) {
  CtrIdentityPass *id = new (std::nothrow) CtrIdentityPass();
  if (!id) return nullptr;
  if (!(id->shared.mark.gate = orv_gate_new())) {
    delete id;
    return nullptr;
  }
  id->shared.pass = id;
  id->reader = ctr_pass_reader(r, id->error, sizeof id->error);
  if (!ctr_start_thread(&id->thread, run, id)) {
    orv_gate_free(id->shared.mark.gate);
    delete id;
    return nullptr;
  }
  return &id->shared;
}

static void join(CtrIdentityPass *id) {
  if (id->joined) return;
  id->thread.join();
  id->joined = true;
}

void ctr_identity_end(CtrIdentity *identity) {
  if (!identity) return;
  CtrIdentityPass *id = identity->pass;
  id->stop.store(true);
  join(id);
  orv_gate_free(id->shared.mark.gate);
  delete id;
}

const uint8_t *ctr_input_hash(CtrReader *r, const CtrPackage *p) {
  if (!r->identity) return p->input_hash;
  CtrIdentityPass *id = r->identity->pass;
  // Awaited through its mark first, which tells the progress meanwhile.
  ctr_mark_reach(r, &r->identity->mark, r->size);
  join(id);
  // It may have ended before the wait began, its last blocks not told yet.
  ctr_progress(r, 0);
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
