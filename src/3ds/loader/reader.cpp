// The loader's floor: first-failure recording, bounded reads of the input,
// allocation, single digests, progress and the safe-name test.
#include "reader.h"

#include <openssl/evp.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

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

CtrReader ctr_pass_reader(const CtrReader *r, char *error, size_t error_size) {
  CtrReader pass = CtrReader{};
  pass.input = r->input;
  pass.size = r->size;
  pass.input_name = r->input_name;
  pass.error = error;
  pass.error_size = error_size;
  pass.counted = r->run ? &r->run->elsewhere : nullptr;
  pass.durable = r->durable;
  return pass;
}

bool ctr_file_written(CtrReader *r, OrvFile file, uint64_t size) {
  if (!r->durable || orv_file_written(file, size) == 0) return true;
  return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot flush extracted files to disk");
}

bool ctr_fits(uint64_t total, uint64_t at, uint64_t size) { return at <= total && size <= total - at; }

bool ctr_range_fail(CtrReader *r, const char *message, uint64_t at, uint64_t size) {
  if (ctr_fits(r->size, at, size)) return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "%s", message);
  return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "%s (the file ends at %llu bytes: truncated?)", message,
                  (unsigned long long)r->size);
}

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
  if (r->identity && !r->staged_input && size != 0) ctr_mark_reach(r, &r->identity->mark, position + size);
  if (r->behind && size != 0) ctr_mark_reach(r, r->behind, position + size);
  if (r->memory) {
    if (!ctr_fits(r->memory_size, position, size))
      return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "truncated or out-of-range archive section");
    if (size != 0) memcpy(out, r->memory + position, size);
  } else if (orv_read_at(r->input, position, out, size) != 0) {
    // Reads by position share no stream state, so callers may read spans in any order.
    return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot read %s input", r->input_name);
  }
  ctr_progress(r, size);
  return true;
}

uint64_t ctr_copy_range(CtrReader *r, CtrSpan span, uint64_t at, OrvFile to, uint64_t size) {
  const CtrHooks *hooks = r->hooks;
  if (r->memory || size == 0 || (hooks && hooks->stop && *hooks->stop)) return 0;
  if (!ctr_fits(r->size, span.offset, span.size) || !ctr_fits(span.size, at, size)) return 0;
  uint64_t position = span.offset + at;
  if (position > (uint64_t)INT64_MAX - size) return 0;
  if (r->identity && !r->staged_input) ctr_mark_reach(r, &r->identity->mark, position + size);
  if (r->behind) ctr_mark_reach(r, r->behind, position + size);
  uint64_t moved = orv_copy_range(r->input, position, to, size);
  ctr_progress(r, moved);
  return moved;
}

CtrAside ctr_set_aside(CtrReader *r) {
  CtrAside aside = {r->result, nullptr};
  if (aside.code == ORV_CTR_EXTRACT_OK) return aside;
  aside.message = orv_format("%s", r->error_size != 0 ? r->error : "");
  r->result = ORV_CTR_EXTRACT_OK;
  return aside;
}

bool ctr_put_back(CtrReader *r, CtrAside *aside) {
  if (r->result == ORV_CTR_EXTRACT_OK && aside->code != ORV_CTR_EXTRACT_OK)
    ctr_fail(r, aside->code, "%s", aside->message ? aside->message : "");
  free(aside->message);
  aside->message = nullptr;
  return false;
}

bool ctr_move(CtrReader *r, CtrSpan span, OrvFile file, uint8_t *buffer, CtrConsume check, void *state) {
  for (uint64_t at = 0; at < span.size;) {
    size_t take = ctr_block_for(span.size - at);
    size_t moved = check ? 0 : (size_t)ctr_copy_range(r, span, at, file, take);
    size_t rest = take - moved;
    if (rest != 0 && (!ctr_read(r, span, at + moved, buffer, rest) ||
                      (check && !check(r, state, span.offset + at + moved, buffer, rest)) ||
                      orv_write_all(file, buffer, rest) != 0))
      return false;
    at += take;
    ctr_file_progress(r, file, at);
  }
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

void ctr_mark_reach(CtrReader *r, CtrMark *mark, uint64_t end) {
  if (mark->passed.load() >= end || mark->done.load()) return;
  orv_gate_enter(mark->gate);
  while (mark->passed.load() < end && !mark->done.load()) {
    orv_gate_wait(mark->gate);
    orv_gate_leave(mark->gate);
    ctr_progress(r, 0);
    orv_gate_enter(mark->gate);
  }
  orv_gate_leave(mark->gate);
}

void ctr_mark_advance(CtrMark *mark, uint64_t passed, bool done) {
  orv_gate_enter(mark->gate);
  mark->passed.store(passed);
  if (done) mark->done.store(true);
  orv_gate_wake(mark->gate);
  orv_gate_leave(mark->gate);
}

void ctr_hex(const uint8_t digest[32], char text[65]) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; i++) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 15];
  }
  text[64] = '\0';
}

// Called on the thread that owns the reader only. The caller's callback runs
// on the run's own thread alone; passes on other threads only count.
void ctr_progress(CtrReader *r, uint64_t bytes) {
  CtrRun *run = r->run;
  if (!run) {
    if (r->counted && bytes != 0) r->counted->fetch_add(bytes);
    return;
  }
  run->done += bytes;
  uint64_t done = run->done + run->elsewhere.load();
  if (done > run->total) run->total = done;
  if (run->request && run->request->progress) run->request->progress(run->request->context, done, run->total);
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
