// The loader's floor: first-failure recording, bounded reads of the input,
// SHA-256, the output budget, exclusive creation and the safe-name test.
#include <openssl/evp.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "common.h"
#include "internal.h"

bool ctr_fail(CtrReader *r, OrvCtrExtractResult code, const char *fmt, ...) {
  if (r->result != ORV_CTR_EXTRACT_OK) return false;
  r->result = code;
  if (r->error_size != 0) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(r->error, r->error_size, fmt, args);
    va_end(args);
  }
  return false;
}

bool ctr_fits(uint64_t total, uint64_t at, uint64_t size) { return at <= total && size <= total - at; }

// Every read and every created entry passes here, so an interrupt stops the
// work within one chunk.
bool ctr_stopped(CtrReader *r) {
  const CtrHooks *hooks = r->hooks;
  return hooks && hooks->stop && *hooks->stop && !ctr_fail(r, ORV_CTR_EXTRACT_IO, "extraction interrupted");
}

void *ctr_alloc(CtrReader *r, size_t size, bool zeroed) {
  const CtrHooks *hooks = r->hooks;
  if (hooks && hooks->refuse_allocation && hooks->refuse_allocation(hooks->data, size)) return nullptr;
  void *block = zeroed ? calloc(size, 1) : malloc(size);
  // A code image of tens of megabytes is filled whole: fewer, larger pages.
  if (block && size >= CTR_LARGE) orv_advise_large(block, size);
  return block;
}

bool ctr_read(CtrReader *r, CtrSpan span, uint64_t at, void *out, size_t size) {
  if (ctr_stopped(r)) return false;
  if (!ctr_fits(r->size, span.offset, span.size) || !ctr_fits(span.size, at, size))
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "truncated or out-of-range archive section");
  // Cannot wrap: both terms lie within the input size.
  uint64_t position = span.offset + at;
  if (position > (uint64_t)INT64_MAX)
    return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "file offset exceeds host limit");
  // Only bytes the identity hash has already passed are used: a change made
  // after that is then caught by the final re-hash.
  if (r->identity && size != 0) ctr_identity_reach(r->identity, position + size);
  // Reads by position share no stream state, so callers may read spans in any order.
  if (orv_read_at(r->input, position, out, size) != 0)
    return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot read %s input", r->input_name);
  ctr_progress(r, size);
  return true;
}

// Digests always agree in a fuzzing build, so that mutated input reaches the
// checks behind them instead of stopping at the first hash; every other build
// compares them byte for byte.
bool ctr_same_digest(const uint8_t *a, const uint8_t *b) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  (void)a;
  (void)b;
  return true;
#else
  return memcmp(a, b, 32) == 0;
#endif
}

bool ctr_digest_failed(CtrReader *r) {
  return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "SHA-256 failed (out of memory)");
}

bool ctr_sha256(CtrReader *r, const void *data, size_t size, uint8_t digest[32]) {
  if (EVP_Digest(data, size, digest, nullptr, EVP_sha256(), nullptr) != 1) return ctr_digest_failed(r);
  return true;
}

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
  // std::thread reports a thread that cannot start only by throwing.
  try {
    job->thread = std::thread(digest_job, job);
  } catch (const std::system_error &) {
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

static size_t block_for(uint64_t size) { return size < CTR_BLOCK ? (size_t)size : CTR_BLOCK; }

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
    size_t take = block_for(a->span.size - at);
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
  a.reader.run = nullptr;  // progress is told from this thread, as blocks are used
  a.reader.result = ORV_CTR_EXTRACT_OK;
  a.reader.error = a.error;
  a.reader.error_size = sizeof a.error;
  a.span = span;
  a.buffer = buffer;
  if (!(a.gate = orv_gate_new())) return false;
  std::thread reader;
  try {
    reader = std::thread(read_blocks, &a);
  } catch (const std::system_error &) {
    orv_gate_free(a.gate);
    return false;
  }
  for (uint64_t k = 0, at = 0; *ok && at < span.size; k++) {
    size_t take = block_for(span.size - at);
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
  uint8_t *buffer = (uint8_t *)malloc(ahead ? 2 * CTR_BLOCK : block_for(span.size) + 1);
  if (!buffer) return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "out of memory");
  bool ok = true;
  if (!ahead || !stream_ahead(r, span, consume, state, buffer, &ok)) {
    for (uint64_t at = 0; ok && at < span.size;) {
      size_t take = block_for(span.size - at);
      ok = ctr_read(r, span, at, buffer, take) && consume(r, state, span.offset + at, buffer, take);
      at += take;
    }
  }
  free(buffer);
  return ok;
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

// The final pass over the input, begun early over a prefix that nothing
// reads again, on a thread of its own reading through a reader of its own.
struct CtrRehash {
  CtrReader reader;
  char error[512];
  EVP_MD_CTX *context;
  uint64_t end;
  bool ok;
  std::thread thread;
};

static void rehash_prefix(CtrRehash *h) { h->ok = hash_into(&h->reader, CtrSpan{0, h->end}, h->context); }

void ctr_rehash_ahead(CtrReader *r, uint64_t end) {
  // An inspection makes no final pass.
  if (r->rehash || end == 0 || end > r->size || (r->run && r->run->sink == &ctr_inspection_sink)) return;
  // The first pass has gone past every byte read so far; the second follows it.
  if (r->identity) ctr_identity_reach(r->identity, end);
  CtrRehash *h = new (std::nothrow) CtrRehash();
  if (!h) return;
  h->context = EVP_MD_CTX_new();
  if (!h->context || EVP_DigestInit_ex(h->context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(h->context);
    delete h;
    return;
  }
  h->reader = CtrReader{};
  h->reader.input = r->input;
  h->reader.size = r->size;
  h->reader.input_name = r->input_name;
  h->reader.hooks = r->hooks;
  h->reader.error = h->error;
  h->reader.error_size = sizeof h->error;
  h->end = end;
  // std::thread reports a thread that cannot start only by throwing; the
  // whole pass is then made at the end, as without this one.
  try {
    h->thread = std::thread(rehash_prefix, h);
  } catch (const std::system_error &) {
    EVP_MD_CTX_free(h->context);
    delete h;
    return;
  }
  r->rehash = h;
}

static void rehash_end(CtrRehash *h) {
  if (!h) return;
  if (h->thread.joinable()) h->thread.join();
  EVP_MD_CTX_free(h->context);
  delete h;
}

bool ctr_rehash_matches(CtrReader *r, const uint8_t expected[32]) {
  CtrRehash *h = r->rehash;
  if (!h) return ctr_hash_matches(r, CtrSpan{0, r->size}, expected);
  r->rehash = nullptr;
  h->thread.join();
  bool ok = h->ok;
  if (!ok) {
    ctr_fail(r, h->reader.result, "%s", h->error);
  } else {
    ctr_progress(r, h->end);
    ok = hash_into(r, CtrSpan{h->end, r->size - h->end}, h->context);
  }
  uint8_t digest[32];
  if (ok && EVP_DigestFinal_ex(h->context, digest, nullptr) != 1) ok = ctr_digest_failed(r);
  rehash_end(h);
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

void ctr_hex(const uint8_t digest[32], char text[65]) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; i++) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 15];
  }
  text[64] = '\0';
}

// The byte bound of one extraction. Every content is written whole and the
// RomFS again as files, so an honest package writes about twice its size, plus
// its expanded code image; a small package still gets the fixed 1 GiB, which is
// what stops many RomFS files that share one block from amplifying it.
static uint64_t output_limit(uint64_t input) {
  if (input > (UINT64_MAX - CTR_OUTPUT_SLACK) / 2) return UINT64_MAX;
  uint64_t scaled = 2 * input + CTR_OUTPUT_SLACK;
  return scaled > CTR_OUTPUT_BYTES ? scaled : CTR_OUTPUT_BYTES;
}

// Charged before anything is created and never given back, so a failed
// creation still counts: the limits bound what an archive can make us try.
static bool budget(CtrReader *r, uint64_t bytes) {
  if (ctr_stopped(r)) return false;
  uint64_t limit = output_limit(r->size);
  if (bytes > limit - r->output_bytes || r->entries >= CTR_OUTPUT_ENTRIES) {
    if (limit == CTR_OUTPUT_BYTES)
      return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "extraction exceeds 1 GiB / 100000-entry limit");
    return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT,
                    "extraction exceeds output limit of 2 x input + 64 MiB / 100000 entries");
  }
  r->output_bytes += bytes;
  r->entries += 1;
  return true;
}

// "x": never overwrite or append to anything that exists, a link included.
static FILE *create_new(CtrReader *r, const char *path) {
  FILE *file = orv_fopen(path, "wbx");
  if (!file) ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot create new output file: %s", path);
  return file;
}

static bool disk_write(CtrReader *r, const char *path, const void *data, size_t size) {
  FILE *file = create_new(r, path);
  if (!file) return false;
  bool written = size == 0 || fwrite(data, 1, size, file) == size;
  if (fclose(file) != 0) written = false;
  if (!written) return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot write output file: %s", path);
  return true;
}

// The one write step of a copy.
static bool put(FILE *file, const uint8_t *data, size_t size) { return fwrite(data, 1, size, file) == size; }

// Writes the blocks that a copy hands over, in order, on a thread of its own:
// the copy reads (and hashes) one block while the previous one is written.
struct Writer {
  FILE *file;
  OrvGate *gate;
  const uint8_t *block;  // handed over and not yet written; null when idle
  size_t size;
  bool closing;
  bool failed;
};

static void write_blocks(Writer *w) {
  orv_gate_enter(w->gate);
  for (;;) {
    while (!w->block && !w->closing) orv_gate_wait(w->gate);
    if (!w->block) break;
    const uint8_t *block = w->block;
    size_t size = w->size;
    bool failed = w->failed;
    orv_gate_leave(w->gate);
    if (!failed && !put(w->file, block, size)) failed = true;
    orv_gate_enter(w->gate);
    w->failed = failed;
    w->block = nullptr;
    orv_gate_wake(w->gate);
  }
  orv_gate_leave(w->gate);
}

// Waits until the writer is idle, then hands it `block` (or, with none, tells
// it to finish); false once a write has failed.
static bool hand_over(Writer *w, const uint8_t *block, size_t size) {
  orv_gate_enter(w->gate);
  while (w->block) orv_gate_wait(w->gate);
  if (block && !w->failed) {
    w->block = block;
    w->size = size;
  } else if (!block) {
    w->closing = true;
  }
  bool failed = w->failed;
  orv_gate_wake(w->gate);
  orv_gate_leave(w->gate);
  return !failed;
}

// What a copy checks of the bytes it moves: their digest (with `context`)
// and the blocks of a hash-tree level (with `blocks`); either may be null.
struct Checks {
  EVP_MD_CTX *context;
  bool hashing;  // the digest is still being taken
  CtrBlockCheck *blocks;
};

// The checks of one block just read; false when a tree block does not match.
static bool check_read(CtrReader *r, Checks *c, uint64_t at, const uint8_t *data, size_t size) {
  if (c->hashing && EVP_DigestUpdate(c->context, data, size) != 1) c->hashing = false;
  return !c->blocks || ctr_blocks_feed(r, c->blocks, at, data, size);
}

// Reads `span` into `file` through two blocks of `buffer`, checking while the
// writer writes. False when the writer could not start; the copy is then made
// in one thread. `copied` says how it went.
static bool copy_overlapped(CtrReader *r, CtrSpan span, FILE *file, uint8_t *buffer, Checks *checks,
                            bool *copied) {
  Writer w{};
  w.file = file;
  if (!(w.gate = orv_gate_new())) return false;
  std::thread writer;
  try {
    writer = std::thread(write_blocks, &w);
  } catch (const std::system_error &) {
    orv_gate_free(w.gate);
    return false;
  }
  size_t k = 0;
  for (uint64_t at = 0; *copied && at < span.size; k ^= 1) {
    uint8_t *block = buffer + k * CTR_BLOCK;
    size_t take = block_for(span.size - at);
    if (!ctr_read(r, span, at, block, take) || !check_read(r, checks, span.offset + at, block, take))
      *copied = false;
    if (*copied && !hand_over(&w, block, take)) *copied = false;
    at += take;
  }
  if (!hand_over(&w, nullptr, 0)) *copied = false;
  writer.join();
  orv_gate_free(w.gate);
  return true;
}

static void copy_plain(CtrReader *r, CtrSpan span, FILE *file, uint8_t *buffer, Checks *checks,
                       bool *copied) {
  for (uint64_t at = 0; *copied && at < span.size;) {
    size_t take = block_for(span.size - at);
    if (!ctr_read(r, span, at, buffer, take) || !check_read(r, checks, span.offset + at, buffer, take) ||
        !put(file, buffer, take))
      *copied = false;
    at += take;
  }
}

static bool disk_copy(CtrReader *r, CtrSpan span, const char *path, const uint8_t *expected,
                      const CtrBlocks *blocks) {
  // Past one block, writing overlaps the next block's read and checks.
  // Without a check the read is a memory copy, and handing each block to
  // another core costs more than it saves.
  bool overlap = (expected || blocks) && span.size > CTR_BLOCK;
  uint8_t *buffer = (uint8_t *)malloc(overlap ? 2 * CTR_BLOCK : block_for(span.size) + 1);
  if (!buffer) return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "out of memory");
  Checks checks = {};
  if (blocks && !(checks.blocks = ctr_blocks_begin(r, blocks))) {
    free(buffer);
    return false;
  }
  FILE *file = create_new(r, path);
  if (!file) {
    ctr_blocks_free(checks.blocks);
    free(buffer);
    return false;
  }
  // Only a digest that is compared is computed; its failure is reported
  // only once the copy itself is known to be good.
  checks.context = expected ? EVP_MD_CTX_new() : nullptr;
  checks.hashing = checks.context && EVP_DigestInit_ex(checks.context, EVP_sha256(), nullptr) == 1;
  bool copied = true;
  if (!overlap || !copy_overlapped(r, span, file, buffer, &checks, &copied))
    copy_plain(r, span, file, buffer, &checks, &copied);
  free(buffer);
  if (fclose(file) != 0) copied = false;
  // Every block was hashed as it passed; they are compared now.
  bool blocks_match = !checks.blocks || !copied || ctr_blocks_end(r, checks.blocks);
  ctr_blocks_free(checks.blocks);
  uint8_t digest[32];
  bool hashing = checks.hashing && EVP_DigestFinal_ex(checks.context, digest, nullptr) == 1;
  EVP_MD_CTX_free(checks.context);
  if (!copied) return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot copy archive section");
  if (!blocks_match) return false;
  if (!expected) return true;
  if (!hashing) return ctr_digest_failed(r);
  if (!ctr_same_digest(digest, expected))
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "content SHA-256 mismatch");
  return true;
}

static bool disk_directory(CtrReader *r, const char *path) {
  if (orv_mkdir_new(path) != 0)
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "duplicate or invalid directory: %s", path);
  return true;
}

const CtrSink ctr_disk_sink = {disk_write, disk_copy, disk_directory};

static const CtrSink *sink_of(const CtrReader *r) { return r->run ? r->run->sink : &ctr_disk_sink; }

// Tells the caller about an entry that now exists (or would), relative to the stage.
static void created(CtrReader *r, const char *path, uint64_t size, bool folder) {
  CtrRun *run = r->run;
  if (!run) return;
  size_t n = strlen(run->stage);
  const char *relative = strncmp(path, run->stage, n) == 0 && path[n] == '/' ? path + n + 1 : path;
  OrvCtrFacts *f = run->facts;
  f->total_entries = r->entries;
  f->total_bytes = r->output_bytes;
  if (strncmp(relative, "romfs/", 6) == 0) {
    (folder ? f->romfs_folders : f->romfs_files) += 1;
    f->romfs_bytes += size;
  }
  if (run->request && run->request->entry) run->request->entry(run->request->context, relative, size, folder);
}

// The budget is charged the same whichever sink creates the entry.
bool ctr_write(CtrReader *r, const char *path, const void *data, size_t size) {
  if (!budget(r, size) || !sink_of(r)->write(r, path, data, size)) return false;
  created(r, path, size, false);
  return true;
}

bool ctr_copy(CtrReader *r, CtrSpan span, const char *path, const uint8_t *expected) {
  if (!budget(r, span.size) || !sink_of(r)->copy(r, span, path, expected, nullptr)) return false;
  created(r, path, span.size, false);
  return true;
}

bool ctr_copy_blocks(CtrReader *r, CtrSpan span, const char *path, const CtrBlocks *blocks) {
  if (!budget(r, span.size) || !sink_of(r)->copy(r, span, path, nullptr, blocks)) return false;
  created(r, path, span.size, false);
  return true;
}

bool ctr_directory(CtrReader *r, const char *path) {
  if (!budget(r, 0) || !sink_of(r)->directory(r, path)) return false;
  created(r, path, 0, true);
  return true;
}

// Called on the thread that owns the reader only.
void ctr_progress(CtrReader *r, uint64_t bytes) {
  CtrRun *run = r->run;
  if (!run) return;
  run->done += bytes;
  if (run->done > run->total) run->total = run->done;
  if (run->request && run->request->progress)
    run->request->progress(run->request->context, run->done, run->total);
}

bool ctr_name(const char *name) {
  size_t length = strlen(name);
  if (length < 1 || length > 255) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  if (name[length - 1] == ' ' || name[length - 1] == '.') return false;
  for (size_t i = 0; i < length; i++) {
    unsigned char c = (unsigned char)name[i];
    if (c < 32 || c == 127 || strchr("/\\:<>\"|?*", c)) return false;
  }
  return !orv_device_name(name);
}
