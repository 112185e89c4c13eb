// The inspection sink: every creation is checked and charged like an
// extraction's, and recorded instead of made. Spans that an extraction checks
// against a digest are still streamed through SHA-256; the others are only
// range-checked, since reading them could not fail any check.
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "internal.h"

// One entry below the stage, named by its folder's entry number and its own
// name, so that the record grows with the names rather than with whole paths.
struct Name {
  uint32_t parent;
  bool folder;
  char *name;
};

struct CtrNames {
  Name *entries;  // entry 0 is the stage itself
  size_t count;
  size_t capacity;
  uint32_t *slots;  // open addressing over entry numbers + 1; 0 is free
  size_t slot_count;
  bool fold;  // the host ignores letter case in names
};

static const uint32_t MISSING = 0xFFFFFFFF;

static unsigned char folded(unsigned char c, bool fold) {
  return fold && c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : c;
}

static size_t hash_of(uint32_t parent, const char *name, size_t length, bool fold) {
  uint64_t h = 14695981039346656037ULL ^ parent;
  for (size_t i = 0; i < length; i++) h = (h ^ folded((unsigned char)name[i], fold)) * 1099511628211ULL;
  return (size_t)h;
}

static bool same_name(const char *a, const char *b, size_t length, bool fold) {
  if (strlen(a) != length) return false;
  for (size_t i = 0; i < length; i++)
    if (folded((unsigned char)a[i], fold) != folded((unsigned char)b[i], fold)) return false;
  return true;
}

static uint32_t find(const CtrNames *n, uint32_t parent, const char *name, size_t length) {
  size_t mask = n->slot_count - 1;
  for (size_t at = hash_of(parent, name, length, n->fold) & mask; n->slots[at] != 0; at = (at + 1) & mask) {
    const Name &e = n->entries[n->slots[at] - 1];
    if (e.parent == parent && same_name(e.name, name, length, n->fold)) return n->slots[at] - 1;
  }
  return MISSING;
}

static void place(CtrNames *n, uint32_t index) {
  const Name &e = n->entries[index];
  size_t mask = n->slot_count - 1;
  size_t at = hash_of(e.parent, e.name, strlen(e.name), n->fold) & mask;
  while (n->slots[at] != 0) at = (at + 1) & mask;
  n->slots[at] = index + 1;
}

// The budget bounds the count to 100000 entries, so the numbers fit 32 bits.
static uint32_t add(CtrNames *n, uint32_t parent, const char *name, size_t length, bool folder) {
  if (n->count == n->capacity) {
    n->capacity = n->capacity ? 2 * n->capacity : 64;
    n->entries = (Name *)orv_realloc(n->entries, n->capacity * sizeof *n->entries);
  }
  char *copy = (char *)orv_alloc(length + 1);
  memcpy(copy, name, length);
  copy[length] = '\0';
  n->entries[n->count] = Name{parent, folder, copy};
  uint32_t index = (uint32_t)n->count++;
  // Kept at most half full, so every probe ends.
  if (2 * n->count > n->slot_count) {
    free(n->slots);
    n->slot_count = n->slot_count ? 2 * n->slot_count : 128;
    n->slots = (uint32_t *)orv_alloc(n->slot_count * sizeof *n->slots);
    memset(n->slots, 0, n->slot_count * sizeof *n->slots);
    for (uint32_t i = 1; i < n->count; i++) place(n, i);
  } else {
    place(n, index);
  }
  return index;
}

static CtrNames *names_of(CtrReader *r) {
  CtrRun *run = r->run;
  if (!run->names) {
    run->names = (CtrNames *)orv_alloc(sizeof *run->names);
    memset(run->names, 0, sizeof *run->names);
    run->names->fold = orv_names_ignore_case() != 0;
    add(run->names, MISSING, "", 0, true);
  }
  return run->names;
}

void ctr_names_free(CtrNames *names) {
  if (!names) return;
  for (size_t i = 0; i < names->count; i++) free(names->entries[i].name);
  free(names->entries);
  free(names->slots);
  free(names);
}

// Creates `path` in the record as the disk would: every folder above it must
// exist (a folder's missing parents are made, as its creation makes them), and
// nothing may exist at the path itself. False when the disk would refuse.
static bool record(CtrReader *r, const char *path, bool folder) {
  CtrNames *n = names_of(r);
  const char *stage = r->run->stage;
  size_t stage_length = strlen(stage);
  if (strncmp(path, stage, stage_length) != 0 || path[stage_length] != '/') return false;
  uint32_t parent = 0;
  for (const char *p = path + stage_length + 1;;) {
    size_t length = strcspn(p, "/");
    if (length == 0) return false;
    uint32_t found = find(n, parent, p, length);
    if (p[length] == '\0') {
      if (found != MISSING) return false;
      add(n, parent, p, length, folder);
      return true;
    }
    if (found == MISSING) {
      if (!folder) return false;
      found = add(n, parent, p, length, true);
    } else if (!n->entries[found].folder) {
      return false;
    }
    parent = found;
    p += length + 1;
  }
}

static bool inspect_write(CtrReader *r, const char *path, const void *, size_t) {
  if (!record(r, path, false))
    return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot create new output file: %s", path);
  return true;
}

static bool inspect_copy(CtrReader *r, CtrSpan span, const char *path, const uint8_t *expected,
                         const CtrBlocks *blocks) {
  if (!record(r, path, false))
    return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot create new output file: %s", path);
  if (!expected) {
    // The range test of the copy's first read; nothing else about these bytes
    // is checked but the blocks of a hash-tree level, which are read for it.
    if (span.size != 0 && !ctr_read(r, span, 0, nullptr, 0)) return false;
    if (blocks && !ctr_blocks_check(r, blocks)) return false;
    ctr_progress(r, span.size - (blocks ? blocks->level.size : 0));
    return true;
  }
  uint8_t digest[32];
  if (!ctr_hash(r, span, digest)) return false;
  if (memcmp(digest, expected, sizeof digest) != 0)
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "content SHA-256 mismatch");
  return true;
}

static bool inspect_directory(CtrReader *r, const char *path) {
  if (!record(r, path, true))
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "duplicate or invalid directory: %s", path);
  return true;
}

const CtrSink ctr_inspection_sink = {inspect_write, inspect_copy, inspect_directory};
