// The loader's floor: the reader of one run with its first failure, bounded
// reads of the input, the copy of a span into a new file, allocation, single
// digests, the safe-name test and the start of a thread.
// Everything else in the loader stands on it; it calls nothing above it.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <thread>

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

// Starts `run(args...)` on a new thread into `thread`; false when none could
// start, which std::thread tells only by throwing. Each caller then does the
// work on its own thread instead.
template <typename Run, typename... Args>
bool ctr_start_thread(std::thread *thread, Run run, Args... args) {
  try {
    *thread = std::thread(run, args...);
  } catch (const std::system_error &) {
    return false;
  }
  return true;
}

struct CtrReader;
struct CtrRehash;
struct CtrRun;
struct CtrSink;
struct CtrNames;
struct CtrIdentityPass;
struct CtrOutputs;

// How far a pass over the input on a thread of its own has gone; the pass,
// which owns it, moves it on.
struct CtrMark {
  std::atomic<uint64_t> passed{0};
  std::atomic<bool> done{false};
  OrvGate *gate = nullptr;
};
// Moves the mark on and wakes whoever waits for it.
void ctr_mark_advance(CtrMark *mark, uint64_t passed, bool done);
// Returns once the mark has passed `end` or its pass has ended. Meanwhile the
// run's progress is told as the pass moves, so a long wait still shows.
void ctr_mark_reach(CtrReader *r, CtrMark *mark, uint64_t end);

// The identity pass (the whole input's SHA-256 on a second thread) as reads
// see it: they wait on its mark until it has passed the bytes they read.
struct CtrIdentity {
  CtrMark mark;
  CtrIdentityPass *pass = nullptr;  // the thread and its digest
};

// The test seams and the stop flag of a run: `before_verify`, when given, runs
// once the input has been read for the last time, before its final pass
// begins: after the staging folder is filled, or before the application is
// extracted from its checked copy in the stage.
// `refuse_allocation`, when given, is asked before each of the loader's large
// buffers is allocated and makes it fail by answering true. `stop` is the flag
// of the caller's request (OrvCtrRequest::stop).
struct CtrHooks {
  void (*before_verify)(void *data, const char *stage);
  void *data;
  const volatile sig_atomic_t *stop;
  bool (*refuse_allocation)(void *data, size_t size);
  // `free_space`, when given, answers instead of the system how many bytes
  // are free in the existing folder where the output would go.
  uint64_t (*free_space)(void *data, const char *folder);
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
  // A reader of a pass on a thread of its own: where the bytes it reads are
  // counted for the run's progress, which the run's own thread tells.
  std::atomic<uint64_t> *counted = nullptr;
  bool last_read = false;     // the input is read no more (CtrHooks::before_verify has run)
  bool staged_input = false;  // `input` is this run's checked copy in the stage: no pass guards it
  // When set, `input`'s first `memory_size` bytes, read whole beforehand (a
  // small staged copy): reads copy from here, and none reaches past it.
  const uint8_t *memory = nullptr;
  uint64_t memory_size = 0;
  CtrOutputs *outputs = nullptr;  // workers that fill unchecked copies, while a RomFS is written
  // With `behind` set, reads also wait until that mark has passed the bytes
  // they read: the final pass reads nothing the run may still read.
  CtrMark *behind = nullptr;
  bool durable = false;  // new files are flushed before publication (no --no-sync)
};

// What one run reports besides its result, and the sink it writes through.
struct CtrRun {
  const CtrSink *sink;
  const OrvCtrRequest *request;        // callbacks; may be null
  OrvCtrFacts *facts;                  // never null inside a run
  const char *stage;                   // the folder the reported paths are relative to
  CtrNames *names;                     // inspection only
  uint64_t done;                       // bytes processed on the run's own thread, for progress
  uint64_t total;                      // estimate of all bytes to process
  std::atomic<uint64_t> elsewhere{0};  // bytes processed by its passes on other threads
};

inline OrvCtrFacts *ctr_facts(const CtrReader *r) { return r->run ? r->run->facts : nullptr; }
// Counts processed bytes and, on the run's own thread, tells the caller's
// progress callback every byte read so far, on whichever thread.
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
// A reader for a pass on a thread of its own: r's input, size and name, its
// own error buffer, and the bytes it reads counted for r's run's progress.
CtrReader ctr_pass_reader(const CtrReader *r, char *error, size_t error_size);
bool ctr_fits(uint64_t total, uint64_t at, uint64_t size);
// A format failure for a range of the input that is out of bounds: when it
// runs past the end of the file, the file's size follows the message, as a
// file cut short is the likely cause.
bool ctr_range_fail(CtrReader *r, const char *message, uint64_t at, uint64_t size);
// True, with "extraction interrupted" recorded, once the reader's stop flag is set.
bool ctr_stopped(CtrReader *r);
bool ctr_read(CtrReader *r, CtrSpan span, uint64_t at, void *out, size_t size);
// Appends `size` bytes at `at` of `span` to the new file `to` inside the
// system where it can, after the same waits as ctr_read; gives how many it
// appended, from none to `size`. The caller moves the rest with ctr_read,
// which also reports whatever stopped this (it records nothing itself).
uint64_t ctr_copy_range(CtrReader *r, CtrSpan span, uint64_t at, OrvFile to, uint64_t size);
// What a pass does with each block it reads (`at` its place in the input);
// false, with its own failure recorded or not, stops the pass.
typedef bool (*CtrConsume)(CtrReader *r, void *state, uint64_t at, const uint8_t *data, size_t size);
// Appends `span` to the new file `file` a block at a time through `buffer`
// (room for the first block), starting writeback as the file grows. Each block
// read is given to `check` before it is written; with no check the bytes move
// inside the system where it can. False once a read, check or write failed.
bool ctr_move(CtrReader *r, CtrSpan span, OrvFile file, uint8_t *buffer, CtrConsume check, void *state);
bool ctr_sha256(CtrReader *r, const void *data, size_t size, uint8_t digest[32]);
// A failure set aside while checks that come before it in order are made:
// ctr_put_back records it again unless one of them failed meanwhile, and
// gives false. A reader without a failure sets nothing aside.
struct CtrAside {
  OrvCtrExtractResult code;
  char *message;
};
CtrAside ctr_set_aside(CtrReader *r);
bool ctr_put_back(CtrReader *r, CtrAside *aside);
// Records that a digest could not be taken (OpenSSL ran out of memory); false.
bool ctr_digest_failed(CtrReader *r);
bool ctr_same_digest(const uint8_t *a, const uint8_t *b);
// The loader's large buffers (header, TMD, code, RomFS tables): null when the
// heap is exhausted, which the caller reports as "out of memory".
void *ctr_alloc(CtrReader *r, size_t size, bool zeroed);
// A digest as 64 lower-case hexadecimal digits, first byte first.
void ctr_hex(const uint8_t digest[32], char text[65]);
bool ctr_name(const char *name);
// A new output file's last byte is written and it is still open: a durable
// run flushes it, or starts its writeback, now. False with the failure recorded.
bool ctr_file_written(CtrReader *r, OrvFile file, uint64_t size);
// A new output file's first `written` bytes are written and more follow: a
// durable run may start their writeback now.
inline void ctr_file_progress(const CtrReader *r, OrvFile file, uint64_t written) {
  if (r->durable) orv_file_progress(file, written);
}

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
