// The loader's floor: first-failure recording, bounded reads of the input,
// SHA-256, the output budget, exclusive creation and the safe-name test.
#include <openssl/evp.h>
#include <sys/types.h>

#include <cstdarg>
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

bool ctr_read(CtrReader *r, CtrSpan span, uint64_t at, void *out, size_t size) {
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
  ctr_progress(r, size);
  return true;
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
  if (memcmp(digest, expected, sizeof digest) != 0)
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

// Charged before anything is created and never given back, so a failed
// creation still counts: the limits bound what an archive can make us try.
static bool budget(CtrReader *r, uint64_t bytes) {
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

static bool disk_write(CtrReader *r, const char *path, const void *data, size_t size) {
  FILE *file = create_new(r, path);
  if (!file) return false;
  bool written = size == 0 || fwrite(data, 1, size, file) == size;
  if (fclose(file) != 0) written = false;
  if (!written) return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot write output file: %s", path);
  return true;
}

static bool disk_copy(CtrReader *r, CtrSpan span, const char *path, const uint8_t *expected) {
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
  if (expected && memcmp(digest, expected, sizeof digest) != 0)
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "content SHA-256 mismatch");
  return true;
}

static bool disk_directory(CtrReader *r, const char *path) {
  if (orv_path_exists(path) || orv_mkdirs(path) != 0)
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

bool ctr_write(CtrReader *r, const char *path, const void *data, size_t size) {
  if (!budget(r, size) || !sink_of(r)->write(r, path, data, size)) return false;
  created(r, path, size, false);
  return true;
}

bool ctr_copy(CtrReader *r, CtrSpan span, const char *path, const uint8_t *expected) {
  if (!budget(r, span.size) || !sink_of(r)->copy(r, span, path, expected)) return false;
  created(r, path, span.size, false);
  return true;
}

bool ctr_directory(CtrReader *r, const char *path) {
  if (!budget(r, 0) || !sink_of(r)->directory(r, path)) return false;
  created(r, path, 0, true);
  return true;
}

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
