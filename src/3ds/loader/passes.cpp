// Digests of the input: whole spans, buffers on a thread of their own, and the
// final pass, which may begin early and follow the run's last reads.
#include "passes.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

struct CtrDigestJob {
  const void *data;
  size_t size;
  uint8_t digest[32];
  bool ok;
  std::thread thread;
};

static void digest_job(CtrDigestJob *job) {
  job->ok = EVP_Digest(job->data, job->size, job->digest, nullptr, EVP_sha256(), nullptr) == 1;
}

CtrDigestJob *ctr_digest_start(const void *data, size_t size) {
  CtrDigestJob *job = new (std::nothrow) CtrDigestJob();
  if (!job) return nullptr;
  job->data = data;
  job->size = size;
  if (!ctr_start_thread(&job->thread, digest_job, job)) {
    delete job;
    return nullptr;
  }
  return job;
}

bool ctr_digest_end(CtrReader *r, CtrDigestJob *job, const void *data, size_t size, uint8_t digest[32]) {
  if (!job) return data && ctr_sha256(r, data, size, digest);
  job->thread.join();
  bool ok = job->ok;
  if (ok) memcpy(digest, job->digest, sizeof job->digest);
  delete job;
  if (!data) return false;
  return ok || ctr_digest_failed(r);
}

static bool digest_block(CtrReader *r, void *context, uint64_t, const uint8_t *data, size_t size) {
  return EVP_DigestUpdate((EVP_MD_CTX *)context, data, size) == 1 || ctr_digest_failed(r);
}

// Streams `span` into `context`.
static bool hash_into(CtrReader *r, CtrSpan span, EVP_MD_CTX *context) {
  return ctr_stream(r, span, digest_block, context);
}

bool ctr_hash(CtrReader *r, CtrSpan span, uint8_t digest[32]) {
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    return ctr_digest_failed(r);
  }
  bool ok = hash_into(r, span, context);
  // Finished into a local block so that a failure leaves the caller's digest untouched.
  uint8_t result[32];
  if (ok && EVP_DigestFinal_ex(context, result, nullptr) != 1) ok = ctr_digest_failed(r);
  EVP_MD_CTX_free(context);
  if (!ok) return false;
  memcpy(digest, result, sizeof result);
  return true;
}

// The final pass over the input, begun early on a thread of its own reading
// through a reader of its own. It reads no byte before the run has let it
// past (`settled`): the run reads nothing below that mark again.
struct CtrRehash {
  CtrReader reader;
  char error[512];
  EVP_MD_CTX *context;
  bool ok;
  std::atomic<bool> stop;
  CtrMark mark;     // how far it has hashed, for the wait at the end
  CtrMark settled;  // how far the run lets it read
  std::thread thread;
};

static bool rehash_block(CtrReader *r, void *state, uint64_t at, const uint8_t *data, size_t size) {
  CtrRehash *h = (CtrRehash *)state;
  if (h->stop.load()) return false;
  if (EVP_DigestUpdate(h->context, data, size) != 1) return ctr_digest_failed(r);
  ctr_mark_advance(&h->mark, at + size, false);
  return true;
}

static void rehash_input(CtrRehash *h) {
  h->ok = ctr_stream(&h->reader, CtrSpan{0, h->reader.size}, rehash_block, h) && !h->stop.load();
  ctr_mark_advance(&h->mark, h->mark.passed.load(), true);
}

static void rehash_free(CtrRehash *h) {
  EVP_MD_CTX_free(h->context);
  orv_gate_free(h->mark.gate);
  orv_gate_free(h->settled.gate);
  delete h;
}

static CtrRehash *rehash_begin(CtrReader *r) {
  CtrRehash *h = new (std::nothrow) CtrRehash();
  if (!h) return nullptr;
  h->context = EVP_MD_CTX_new();
  h->mark.gate = orv_gate_new();
  h->settled.gate = orv_gate_new();
  if (!h->context || !h->mark.gate || !h->settled.gate ||
      EVP_DigestInit_ex(h->context, EVP_sha256(), nullptr) != 1) {
    rehash_free(h);
    return nullptr;
  }
  h->reader = ctr_pass_reader(r, h->error, sizeof h->error);
  h->reader.hooks = r->hooks;
  // The second pass follows the first: it reads no byte before the first
  // has passed it, and starts without waiting for the first to end.
  h->reader.identity = r->identity;
  h->reader.behind = &h->settled;
  // Without a thread the whole pass is made at the end, as without this one.
  if (!ctr_start_thread(&h->thread, rehash_input, h)) {
    rehash_free(h);
    return nullptr;
  }
  return h;
}

// Lets the pass read up to `end`; the mark only moves on.
static void settle(CtrRehash *h, uint64_t end) {
  if (end > h->settled.passed.load()) ctr_mark_advance(&h->settled, end, false);
}

void ctr_rehash_ahead(CtrReader *r, uint64_t end) {
  if (end > r->size) return;
  if (end == r->size) ctr_last_read(r);
  if (!r->rehash) r->rehash = rehash_begin(r);
  if (r->rehash) settle(r->rehash, end);
}

// Stops the pass where it is (it may be waiting for the run to let it on) and releases it.
static void rehash_end(CtrRehash *h) {
  if (!h) return;
  h->stop.store(true);
  ctr_mark_advance(&h->settled, h->settled.passed.load(), true);
  if (h->thread.joinable()) h->thread.join();
  rehash_free(h);
}

bool ctr_rehash_matches(CtrReader *r, const uint8_t expected[32]) {
  CtrRehash *h = r->rehash;
  if (!h) return ctr_hash_matches(r, CtrSpan{0, r->size}, expected);
  r->rehash = nullptr;
  settle(h, r->size);
  // Its blocks were counted as they passed; they are told meanwhile.
  ctr_mark_reach(r, &h->mark, r->size);
  h->thread.join();
  bool ok = h->ok;
  if (!ok) ctr_fail(r, h->reader.result, "%s", h->error);
  uint8_t digest[32];
  if (ok && EVP_DigestFinal_ex(h->context, digest, nullptr) != 1) ok = ctr_digest_failed(r);
  rehash_end(h);
  // The pass may have ended before the wait above began, its last blocks
  // counted on its thread and not told yet.
  ctr_progress(r, 0);
  if (!ok) return false;
  if (!ctr_same_digest(digest, expected))
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "archive SHA-256 mismatch");
  return true;
}

void ctr_reader_end(CtrReader *r) {
  rehash_end(r->rehash);
  r->rehash = nullptr;
  ctr_identity_end(r->identity);
  r->identity = nullptr;
}

bool ctr_hash_matches(CtrReader *r, CtrSpan span, const uint8_t expected[32]) {
  uint8_t digest[32];
  if (!ctr_hash(r, span, digest)) return false;
  if (!ctr_same_digest(digest, expected))
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "archive SHA-256 mismatch");
  return true;
}

void ctr_last_read(CtrReader *r) {
  if (r->last_read) return;
  r->last_read = true;
  const CtrHooks *hooks = r->hooks;
  if (!hooks || !hooks->before_verify || !r->run) return;
  // The first pass reads the input too; the seam waits until it is through.
  if (r->identity) ctr_mark_reach(r, &r->identity->mark, r->size);
  hooks->before_verify(hooks->data, r->run->stage);
}
