// The output side: the budget, exclusive creation, the copy pipeline that
// writes one block while the next is read and checked, and the disk sink.
#include "output.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "fill_workers.h"
#include "ivfc.h"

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

// Never overwrites or appends to anything that exists, a link included.
// Outputs are written by whole blocks straight to the system: a stream's
// buffer and its status queries would only add calls per file.
static OrvFile create_new(CtrReader *r, const char *path) {
  OrvFile file = orv_create_new(path);
  if (file == ORV_NO_FILE) ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot create new output file: %s", path);
  return file;
}

static bool disk_write(CtrReader *r, const char *path, const void *data, size_t size) {
  OrvFile file = create_new(r, path);
  if (file == ORV_NO_FILE) return false;
  bool written = orv_write_all(file, data, size) == 0;
  bool flushed = !written || ctr_file_written(r, file, size);
  if (orv_close_file(file) != 0) written = false;
  if (!written) return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot write output file: %s", path);
  return flushed;
}

// The one write step of a copy.
static bool put(OrvFile file, const uint8_t *data, size_t size) {
  return orv_write_all(file, data, size) == 0;
}

// Writes the blocks that a copy hands over, in order, on a thread of its own:
// the copy reads (and hashes) one block while the previous one is written.
struct Writer {
  OrvFile file;
  bool durable;      // writeback starts as the file grows
  uint64_t written;  // bytes written so far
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
    w->written += size;
    if (!failed && w->durable) orv_file_progress(w->file, w->written);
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
static bool check_read(CtrReader *r, void *checks, uint64_t at, const uint8_t *data, size_t size) {
  Checks *c = (Checks *)checks;
  if (c->hashing && EVP_DigestUpdate(c->context, data, size) != 1) c->hashing = false;
  return !c->blocks || ctr_blocks_feed(r, c->blocks, at, data, size);
}

// Reads `span` into `file` through two blocks of `buffer`, checking while the
// writer writes. False when the writer could not start; the copy is then made
// in one thread. `copied` says how it went.
static bool copy_overlapped(CtrReader *r, CtrSpan span, OrvFile file, uint8_t *buffer, Checks *checks,
                            bool *copied) {
  Writer w{};
  w.file = file;
  w.durable = r->durable;
  if (!(w.gate = orv_gate_new())) return false;
  std::thread writer;
  if (!ctr_start_thread(&writer, write_blocks, &w)) {
    orv_gate_free(w.gate);
    return false;
  }
  size_t k = 0;
  for (uint64_t at = 0; *copied && at < span.size; k ^= 1) {
    uint8_t *block = buffer + k * CTR_BLOCK;
    size_t take = ctr_block_for(span.size - at);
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

static bool disk_copy(CtrReader *r, CtrSpan span, const char *path, const uint8_t *expected,
                      const CtrBlocks *blocks) {
  // Past one block, writing overlaps the next block's read and checks.
  // Without a check the read is a memory copy, and handing each block to
  // another core costs more than it saves.
  bool overlap = (expected || blocks) && span.size > CTR_BLOCK;
  uint8_t *buffer = (uint8_t *)malloc(overlap ? 2 * CTR_BLOCK : ctr_block_for(span.size) + 1);
  if (!buffer) return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "out of memory");
  Checks checks = {};
  if (blocks && !(checks.blocks = ctr_blocks_begin(r, blocks))) {
    free(buffer);
    return false;
  }
  OrvFile file = create_new(r, path);
  if (file == ORV_NO_FILE) {
    ctr_blocks_free(checks.blocks);
    free(buffer);
    return false;
  }
  // Only a digest that is compared is computed; its failure is reported
  // only once the copy itself is known to be good.
  checks.context = expected ? EVP_MD_CTX_new() : nullptr;
  checks.hashing = checks.context && EVP_DigestInit_ex(checks.context, EVP_sha256(), nullptr) == 1;
  bool copied = true;
  // Bytes that nothing checks are moved inside the system where it can.
  bool unchecked = !checks.context && !checks.blocks;
  if (!overlap || !copy_overlapped(r, span, file, buffer, &checks, &copied))
    copied = ctr_move(r, span, file, buffer, unchecked ? nullptr : check_read, &checks);
  free(buffer);
  bool flushed = !copied || ctr_file_written(r, file, span.size);
  if (orv_close_file(file) != 0) copied = false;
  // Every block was hashed as it passed; they are compared now.
  bool blocks_match = !checks.blocks || !copied || ctr_blocks_end(r, checks.blocks);
  ctr_blocks_free(checks.blocks);
  uint8_t digest[32];
  bool hashing = checks.hashing && EVP_DigestFinal_ex(checks.context, digest, nullptr) == 1;
  EVP_MD_CTX_free(checks.context);
  if (!copied) return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot copy archive section");
  if (!blocks_match || !flushed) return false;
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

// Each block is written as soon as it is made, so nothing of the file's size is held.
static bool disk_fill(CtrReader *r, const char *path, uint64_t size, CtrFill fill, void *state,
                      uint8_t *block) {
  OrvFile file = create_new(r, path);
  if (file == ORV_NO_FILE) return false;
  bool made = true, written = true;
  for (uint64_t at = 0; made && written && at < size;) {
    size_t take = ctr_block_for(size - at);
    made = fill(r, state, at, block, take);
    written = made && orv_write_all(file, block, take) == 0;
    at += take;
    if (written) ctr_file_progress(r, file, at);
  }
  bool flushed = !made || !written || ctr_file_written(r, file, size);
  if (orv_close_file(file) != 0) written = false;
  if (!made) return false;
  if (!written) return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot write output file: %s", path);
  return flushed;
}

bool ctr_write_filled(CtrReader *r, const char *path, uint64_t size, CtrFill fill, void *state) {
  if (!budget(r, size)) return false;
  uint8_t *block = (uint8_t *)malloc(ctr_block_for(size) + 1);
  if (!block) return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "out of memory");
  bool ok;
  if (ctr_inspecting(r)) {
    ok = sink_of(r)->write(r, path, nullptr, 0);
    for (uint64_t at = 0; ok && at < size; at += ctr_block_for(size - at))
      ok = fill(r, state, at, block, ctr_block_for(size - at));
  } else {
    ok = disk_fill(r, path, size, fill, state, block);
  }
  free(block);
  if (ok) created(r, path, size, false);
  return ok;
}

bool ctr_copy(CtrReader *r, CtrSpan span, const char *path, const uint8_t *expected) {
  if (!budget(r, span.size)) return false;
  // A large checked copy overlaps its own reads and writes instead; bytes
  // already in memory are written sooner than a worker could be woken.
  if (r->outputs && !r->memory && (!expected || span.size <= CTR_BLOCK)) {
    // Created here, in order; filled by a worker.
    OrvFile file = create_new(r, path);
    if (file == ORV_NO_FILE) return false;
    // The fill that failed is reported in place of this at the end.
    if (!ctr_outputs_fill(r->outputs, file, span, r, expected))
      return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot copy archive section");
  } else if (!sink_of(r)->copy(r, span, path, expected, nullptr)) {
    return false;
  }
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
