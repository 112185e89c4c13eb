// The loader's floor: first-failure recording, bounded reads of the input,
// SHA-256, the output budget, exclusive creation and the safe-name test.
#include <openssl/evp.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>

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
  return zeroed ? calloc(size, 1) : malloc(size);
}

bool ctr_read(CtrReader *r, CtrSpan span, uint64_t at, void *out, size_t size) {
  if (ctr_stopped(r)) return false;
  if (!ctr_fits(r->size, span.offset, span.size) || !ctr_fits(span.size, at, size))
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "truncated or out-of-range archive section");
  // Cannot wrap: both terms lie within the input size.
  uint64_t position = span.offset + at;
  if (position > (uint64_t)std::numeric_limits<off_t>::max())
    return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "file offset exceeds host limit");
  // The stream position is shared by every caller, so each read seeks first.
  if (fseeko(r->input, (off_t)position, SEEK_SET) != 0)
    return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot read CIA input");
  if (size == 0) return true;
  if (fread(out, 1, size, r->input) != size) return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot read CIA input");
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

static bool digest_failed(CtrReader *r) {
  return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "SHA-256 failed (out of memory)");
}

bool ctr_sha256(CtrReader *r, const void *data, size_t size, uint8_t digest[32]) {
  if (EVP_Digest(data, size, digest, nullptr, EVP_sha256(), nullptr) != 1) return digest_failed(r);
  return true;
}

bool ctr_hash(CtrReader *r, CtrSpan span, uint8_t digest[32]) {
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    return digest_failed(r);
  }
  uint8_t buffer[CTR_CHUNK];
  for (uint64_t at = 0; at < span.size;) {
    size_t take = span.size - at < CTR_CHUNK ? (size_t)(span.size - at) : CTR_CHUNK;
    if (!ctr_read(r, span, at, buffer, take)) {
      EVP_MD_CTX_free(context);
      return false;
    }
    if (EVP_DigestUpdate(context, buffer, take) != 1) {
      EVP_MD_CTX_free(context);
      return digest_failed(r);
    }
    at += take;
  }
  // Finished into a local block so that a failure leaves the caller's digest untouched.
  uint8_t result[32];
  bool finished = EVP_DigestFinal_ex(context, result, nullptr) == 1;
  EVP_MD_CTX_free(context);
  if (!finished) return digest_failed(r);
  memcpy(digest, result, sizeof result);
  return true;
}

bool ctr_hash_matches(CtrReader *r, CtrSpan span, const uint8_t expected[32]) {
  uint8_t digest[32];
  if (!ctr_hash(r, span, digest)) return false;
  if (!ctr_same_digest(digest, expected)) return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "archive SHA-256 mismatch");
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

// Charged before anything is created and never given back, so a failed
// creation still counts: the limits bound what an archive can make us try.
static bool budget(CtrReader *r, uint64_t bytes) {
  if (ctr_stopped(r)) return false;
  if (bytes > CTR_OUTPUT_BYTES - r->output_bytes || r->entries >= CTR_OUTPUT_ENTRIES)
    return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "extraction exceeds 1 GiB / 100000-entry limit");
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

bool ctr_write(CtrReader *r, const char *path, const void *data, size_t size) {
  if (!budget(r, size)) return false;
  FILE *file = create_new(r, path);
  if (!file) return false;
  bool written = size == 0 || fwrite(data, 1, size, file) == size;
  if (fclose(file) != 0) written = false;
  if (!written) return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot write output file: %s", path);
  return true;
}

bool ctr_copy(CtrReader *r, CtrSpan span, const char *path, const uint8_t *expected) {
  if (!budget(r, span.size)) return false;
  FILE *file = create_new(r, path);
  if (!file) return false;
  // A digest failure is reported only once the copy itself is known to be good.
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  bool hashing = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  bool copied = true;
  uint8_t buffer[CTR_CHUNK];
  for (uint64_t at = 0; at < span.size;) {
    size_t take = span.size - at < CTR_CHUNK ? (size_t)(span.size - at) : CTR_CHUNK;
    if (!ctr_read(r, span, at, buffer, take)) {
      copied = false;
      break;
    }
    if (hashing && EVP_DigestUpdate(context, buffer, take) != 1) hashing = false;
    if (fwrite(buffer, 1, take, file) != take) {
      copied = false;
      break;
    }
    at += take;
  }
  if (fclose(file) != 0) copied = false;
  uint8_t digest[32];
  if (hashing && EVP_DigestFinal_ex(context, digest, nullptr) != 1) hashing = false;
  EVP_MD_CTX_free(context);
  if (!copied) return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot copy archive section");
  if (!hashing) return digest_failed(r);
  if (expected && !ctr_same_digest(digest, expected))
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "content SHA-256 mismatch");
  return true;
}

bool ctr_directory(CtrReader *r, const char *path) {
  if (!budget(r, 0)) return false;
  if (orv_path_exists(path) || orv_mkdirs(path) != 0)
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "duplicate or invalid directory: %s", path);
  return true;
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
