// The loader's floor: the reader of one run with its first failure, bounded
// reads of the input, allocation, single digests and the safe-name test.
// Everything else in the loader stands on it; it calls nothing above it.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common.h"
#include "ctr_loader.h"

#if defined(__GNUC__)
#define CTR_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define CTR_PRINTF(f, a)
#endif

// A byte range of the input file.
struct CtrSpan {
  uint64_t offset;
  uint64_t size;
};

struct CtrRehash;
struct CtrRun;
struct CtrSink;
struct CtrNames;
struct CtrIdentityPass;

// How far the identity pass (the whole input's SHA-256 on a second thread)
// has gone. Reads wait here until it has passed the bytes they read; the pass
// itself, which owns this, moves it on.
struct CtrIdentity {
  std::atomic<uint64_t> hashed{0};
  std::atomic<bool> done{false};
  OrvGate *gate = nullptr;
  CtrIdentityPass *pass = nullptr;  // the thread and its digest
};
// Returns once `end` bytes from the start are hashed, or the hash has stopped.
void ctr_identity_reach(CtrIdentity *identity, uint64_t end);
// Moves the mark on and wakes the reads waiting for it.
void ctr_identity_advance(CtrIdentity *identity, uint64_t hashed, bool done);

// The test seams and the stop flag of a run: `before_verify`, when given, runs
// after the staging folder is filled and before the input is hashed again.
// `refuse_allocation`, when given, is asked before each of the loader's large
// buffers is allocated and makes it fail by answering true. `stop` is the flag
// of the caller's request (OrvCtrRequest::stop).
struct CtrHooks {
  void (*before_verify)(void *data, const char *stage);
  void *data;
  const volatile sig_atomic_t *stop;
  bool (*refuse_allocation)(void *data, size_t size);
};

// The state of one extraction: the input, the output budget and the first failure.
// With `identity` set, reads wait until that hash of the whole input has passed
// the bytes they read.
struct CtrReader {
  FILE *input;
  uint64_t size;
  uint64_t output_bytes;
  size_t entries;
  OrvCtrExtractResult result;
  char *error;
  size_t error_size;
  const CtrHooks *hooks;  // the stop flag and the test seams; may be null
  CtrIdentity *identity = nullptr;
  CtrRun *run = nullptr;           // null: files are created on disk and nothing is reported
  const char *input_name = "CIA";  // the container, as messages name the input
  CtrRehash *rehash = nullptr;     // the final pass, when begun early
};

// What one run reports besides its result, and the sink it writes through.
struct CtrRun {
  const CtrSink *sink;
  const OrvCtrRequest *request;  // callbacks; may be null
  OrvCtrFacts *facts;            // never null inside a run
  const char *stage;             // the folder the reported paths are relative to
  CtrNames *names;               // inspection only
  uint64_t done;                 // bytes processed, for progress
  uint64_t total;                // estimate of all bytes to process
};

inline OrvCtrFacts *ctr_facts(const CtrReader *r) { return r->run ? r->run->facts : nullptr; }
// Counts processed bytes and tells the caller's progress callback.
void ctr_progress(CtrReader *r, uint64_t bytes);

// Reads, hashes and writes move whole blocks of this size.
constexpr size_t CTR_BLOCK = 1 << 20;
// Buffers from this size on are allocated with the hint that they are filled whole.
constexpr size_t CTR_LARGE = 4 << 20;
// The next block of a pass with `left` bytes to go.
inline size_t ctr_block_for(uint64_t left) { return left < CTR_BLOCK ? (size_t)left : CTR_BLOCK; }

// Every operation taking a reader returns false after recording a failure;
// only the first failure of a reader counts.
bool ctr_fail(CtrReader *r, OrvCtrExtractResult code, const char *fmt, ...) CTR_PRINTF(3, 4);
bool ctr_fits(uint64_t total, uint64_t at, uint64_t size);
// True, with "extraction interrupted" recorded, once the reader's stop flag is set.
bool ctr_stopped(CtrReader *r);
bool ctr_read(CtrReader *r, CtrSpan span, uint64_t at, void *out, size_t size);
bool ctr_sha256(CtrReader *r, const void *data, size_t size, uint8_t digest[32]);
// Records that a digest could not be taken (OpenSSL ran out of memory); false.
bool ctr_digest_failed(CtrReader *r);
bool ctr_same_digest(const uint8_t *a, const uint8_t *b);
// The loader's large buffers (header, TMD, code, RomFS tables): null when the
// heap is exhausted, which the caller reports as "out of memory".
void *ctr_alloc(CtrReader *r, size_t size, bool zeroed);
// A digest as 64 lower-case hexadecimal digits, first byte first.
void ctr_hex(const uint8_t digest[32], char text[65]);
bool ctr_name(const char *name);

// Byte-order readers; no alignment required.
inline uint16_t ctr_le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t ctr_le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint64_t ctr_le64(const uint8_t *p) {
  return (uint64_t)ctr_le32(p) | ((uint64_t)ctr_le32(p + 4) << 32);
}
inline uint16_t ctr_be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
inline uint32_t ctr_be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
inline uint64_t ctr_be64(const uint8_t *p) {
  return ((uint64_t)ctr_be32(p) << 32) | (uint64_t)ctr_be32(p + 4);
}
