// The output side: the budget every created entry is charged against, and
// the sinks that create entries: on disk (exclusive creation, the copy
// pipeline) or only in the inspection's record.
#pragma once

#include "reader.h"

struct CtrBlocks;

// Limits of one extraction. The byte bound is the larger of CTR_OUTPUT_BYTES
// and twice the input plus CTR_OUTPUT_SLACK (room for the expanded code image).
constexpr uint64_t CTR_OUTPUT_BYTES = 1073741824;
constexpr uint64_t CTR_OUTPUT_SLACK = 64ull << 20;
constexpr size_t CTR_OUTPUT_ENTRIES = 100000;

// Where created entries go: onto the disk, or only into the inspection's record.
// Each operation runs after the budget was charged.
struct CtrSink {
  bool (*write)(CtrReader *r, const char *path, const void *data, size_t size);
  // Checks the span's SHA-256 against `expected` and the blocks of `blocks`,
  // when given.
  bool (*copy)(CtrReader *r, CtrSpan span, const char *path, const uint8_t *expected,
               const CtrBlocks *blocks);
  bool (*directory)(CtrReader *r, const char *path);
};
extern const CtrSink ctr_disk_sink;
extern const CtrSink ctr_inspection_sink;

// True when the run only records what it would create.
inline bool ctr_inspecting(const CtrReader *r) { return r->run && r->run->sink == &ctr_inspection_sink; }
// The inspection's record; released at the end of a run.
void ctr_names_free(CtrNames *names);

// Creation through the run's sink, charged against the budget first.
bool ctr_write(CtrReader *r, const char *path, const void *data, size_t size);
bool ctr_copy(CtrReader *r, CtrSpan span, const char *path, const uint8_t *expected);
// A copy that checks the blocks of a hash-tree level lying inside the span.
bool ctr_copy_blocks(CtrReader *r, CtrSpan span, const char *path, const CtrBlocks *blocks);
bool ctr_directory(CtrReader *r, const char *path);
// A new file of `size` bytes made a block at a time: `fill` puts the bytes
// from `at` into `block` (of `take` bytes), recording its own failure.
// An inspection fills every block too, and records only the name.
typedef bool (*CtrFill)(CtrReader *r, void *state, uint64_t at, uint8_t *block, size_t take);
bool ctr_write_filled(CtrReader *r, const char *path, uint64_t size, CtrFill fill, void *state);
