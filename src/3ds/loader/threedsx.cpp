// 3DSX homebrew executables: a header, three relocation headers, the code,
// rodata and initialised data stored back to back, then the relocation tables;
// with the extended header also an SMDH icon and a bare level-3 RomFS that
// runs to the end of the file. The extraction relocates the segments at the
// application base and writes the image an NCCH's expanded .code would be.
//
// Checks, in this order: the input limit; the magic; the header size (0x20,
// or 0x2C and more with the extended header); the relocation-header size; the
// BSS within the data; a code segment; the load layout inside the application
// window; the header, relocation headers and segments inside the file; the
// tables inside the file; the SMDH range, then the RomFS range (inside the
// file, after the tables, apart from each other); no byte outside the parts.
// Writing then builds the image: the segments are read, then each segment's
// absolute table and its relative one are applied, entry by entry (the
// position within the segment's pages, a patched word the image holds) and
// word by word (the subtype, the target inside the program). Then the RomFS
// walk.
//
// Every byte of the file must belong to a part. The format has no size
// field, so the last table meeting the end of the file (or the SMDH and RomFS
// the extended header places there) is the one check that the relocation
// counts are whole; and a file whose header lost its extended fields would
// otherwise extract without its icon and RomFS and look complete.
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "common.h"
#include "internal.h"

static const uint64_t INPUT_LIMIT = 0x100000000;
static const uint64_t PAGE = 0x1000;
// The application base, where the ExHeader window starts, and the window's end.
static const uint32_t BASE = 0x00100000;
static const uint64_t WINDOW_END = 0x04000000;
static const size_t HEADER_SIZE = 0x20;
static const size_t EXTENDED_SIZE = 0x2C;

// Header fields.
static const size_t MAGIC = 0x00;
static const size_t HEADER_LENGTH = 0x04;
static const size_t RELOCATION_LENGTH = 0x06;
static const size_t VERSION = 0x08;
static const size_t FLAGS = 0x0C;
static const size_t CODE_SIZE = 0x10;
static const size_t RODATA_SIZE = 0x14;
static const size_t DATA_SIZE = 0x18;  // the BSS included
static const size_t BSS_SIZE = 0x1C;
static const size_t SMDH_OFFSET = 0x20;
static const size_t SMDH_SIZE = 0x24;
static const size_t ROMFS_OFFSET = 0x28;

// Relocation tables: entries of two u16 (words to skip, words to patch); a
// patched word holds a subtype in its top four bits and an offset below.
static const size_t ENTRY = 4;
static const int ABSOLUTE = 0;
static const int RELATIVE = 1;
static const uint32_t OFFSET_MASK = 0x0FFFFFFF;
static const int SUBTYPE_SHIFT = 28;
static const uint32_t PREL31 = 1;  // relative, bit 31 cleared

static bool format(CtrReader *r, const char *message) {
  return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "%s", message);
}

static bool outside(CtrReader *r) { return format(r, "3DSX segments or relocation tables exceed the file"); }

static uint64_t round_page(uint64_t value) { return (value + PAGE - 1) / PAGE * PAGE; }

static void header_facts(CtrReader *r, const uint8_t *h) {
  OrvCtrFacts *f = ctr_facts(r);
  if (!f) return;
  OrvCtr3dsxFacts &x = f->threedsx;
  memcpy(x.magic, h + MAGIC, 4);
  for (int i = 0; i < 4; i++)
    if (x.magic[i] < 0x20 || x.magic[i] > 0x7E) x.magic[i] = '?';
  x.header_size = ctr_le16(h + HEADER_LENGTH);
  x.relocation_header_size = ctr_le16(h + RELOCATION_LENGTH);
  x.version = ctr_le32(h + VERSION);
  x.flags = ctr_le32(h + FLAGS);
  x.code_size = ctr_le32(h + CODE_SIZE);
  x.rodata_size = ctr_le32(h + RODATA_SIZE);
  x.data_size = ctr_le32(h + DATA_SIZE);
  x.bss_size = ctr_le32(h + BSS_SIZE);
  f->have |= ORV_FACT_3DSX;
}

static void extended_facts(CtrReader *r, const uint8_t *h) {
  OrvCtrFacts *f = ctr_facts(r);
  if (!f) return;
  OrvCtr3dsxFacts &x = f->threedsx;
  x.extended = true;
  x.smdh_offset = ctr_le32(h + SMDH_OFFSET);
  x.smdh_size = ctr_le32(h + SMDH_SIZE);
  x.romfs_offset = ctr_le32(h + ROMFS_OFFSET);
  x.romfs_size = x.romfs_offset != 0 && x.romfs_offset < r->size ? r->size - x.romfs_offset : 0;
}

// The layout is the unrelocated one moved to BASE: each segment at the
// page-rounded end of the one before.
static void layout_facts(CtrReader *r, const CtrThreedsx &x) {
  OrvCtrFacts *f = ctr_facts(r);
  if (!f) return;
  uint64_t at = BASE;
  for (int i = 0; i < 3; i++) {
    uint64_t length = round_page(x.sizes[i]);
    f->segments[i] = {(uint32_t)at, (uint32_t)(length / PAGE), x.sizes[i]};
    at += i == 2 ? 0 : length;
  }
  f->stack = 0;
  f->bss = x.bss;
  f->have |= ORV_FACT_LAYOUT;
}

// The counts of the three relocation headers: the first two tables of each
// segment are applied, any later ones skipped. 32-bit counts of 4-byte
// entries, at most 3 x 16383 of them: the sum cannot wrap 64 bits.
static bool read_counts(CtrReader *r, CtrThreedsx *x, uint64_t at, uint32_t length) {
  uint8_t *counts = (uint8_t *)ctr_alloc(r, 3 * (size_t)length, false);
  if (!counts) return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "out of memory");
  bool ok = ctr_read(r, CtrSpan{0, r->size}, at, counts, 3 * (size_t)length);
  OrvCtrFacts *f = ctr_facts(r);
  uint64_t tables = 0;
  for (int s = 0; ok && s < 3; s++) {
    for (uint32_t t = 0; t < length / 4; t++) {
      uint32_t count = ctr_le32(counts + s * (size_t)length + 4 * t);
      if (t < 2)
        x->counts[s][t] = count;
      else
        x->skipped[s] += (uint64_t)count * ENTRY;
      if (f) f->threedsx.relocations[s][t < 2 ? t : 2] += count;
      tables += (uint64_t)count * ENTRY;
    }
  }
  free(counts);
  if (!ok) return false;
  if (f) f->have |= ORV_FACT_RELOCATIONS;
  x->tables = CtrSpan{x->segments.offset + x->segments.size, tables};
  return true;
}

// The SMDH and the RomFS of the extended header: inside the file, after the
// tables and apart from each other; then nothing before, between or after
// them that belongs to no part.
static bool check_parts(CtrReader *r, CtrThreedsx *x, const uint8_t *h, bool extended) {
  const uint64_t tables_end = x->tables.offset + x->tables.size;
  x->smdh = CtrSpan{0, 0};
  x->romfs = CtrSpan{0, 0};
  if (extended) {
    uint64_t smdh_offset = ctr_le32(h + SMDH_OFFSET), smdh_size = ctr_le32(h + SMDH_SIZE);
    if (smdh_size != 0) {
      if (!ctr_fits(r->size, smdh_offset, smdh_size))
        return ctr_range_fail(r, "invalid 3DSX SMDH/RomFS range", smdh_offset, smdh_size);
      if (smdh_offset < tables_end) return format(r, "overlapping 3DSX sections");
      x->smdh = CtrSpan{smdh_offset, smdh_size};
    }
    uint64_t romfs_offset = ctr_le32(h + ROMFS_OFFSET);
    if (romfs_offset != 0) {
      // The RomFS runs to the end of the file, so it needs one byte at least.
      if (romfs_offset >= r->size) return ctr_range_fail(r, "invalid 3DSX SMDH/RomFS range", romfs_offset, 1);
      if (romfs_offset < tables_end || romfs_offset < x->smdh.offset + x->smdh.size)
        return format(r, "overlapping 3DSX sections");
      x->romfs = CtrSpan{romfs_offset, r->size - romfs_offset};
    }
  }
  uint64_t at = tables_end;
  const CtrSpan parts[2] = {x->smdh, x->romfs};
  for (const CtrSpan &part : parts) {
    if (part.size == 0) continue;
    if (part.offset != at) return format(r, "3DSX has trailing or unused bytes");
    at = part.offset + part.size;
  }
  if (at != r->size) return format(r, "3DSX has trailing or unused bytes");
  return true;
}

static bool threedsx_check(CtrReader *r, CtrPackage *p) {
  if (r->size > INPUT_LIMIT) return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "3DSX exceeds 4 GiB input limit");
  const CtrSpan whole = {0, r->size};
  uint8_t h[EXTENDED_SIZE] = {};
  if (!ctr_read(r, whole, 0, h, HEADER_SIZE)) return false;
  header_facts(r, h);
  if (memcmp(h + MAGIC, "3DSX", 4) != 0) return format(r, "not a 3DSX: no 3DSX magic at 0");
  const uint32_t header_size = ctr_le16(h + HEADER_LENGTH);
  if (header_size != HEADER_SIZE && header_size < EXTENDED_SIZE) return format(r, "invalid 3DSX header size");
  const bool extended = header_size >= EXTENDED_SIZE;
  if (extended) {
    if (!ctr_read(r, whole, HEADER_SIZE, h + HEADER_SIZE, EXTENDED_SIZE - HEADER_SIZE)) return false;
    extended_facts(r, h);
  }
  const uint32_t relocation_length = ctr_le16(h + RELOCATION_LENGTH);
  if (relocation_length < 8 || relocation_length % 4 != 0)
    return format(r, "invalid 3DSX relocation header size");

  CtrThreedsx &x = p->threedsx;
  const uint32_t code = ctr_le32(h + CODE_SIZE), rodata = ctr_le32(h + RODATA_SIZE);
  const uint32_t data = ctr_le32(h + DATA_SIZE), bss = ctr_le32(h + BSS_SIZE);
  if (bss > data) return format(r, "3DSX BSS exceeds its data size");
  if (code == 0) return format(r, "3DSX has no code");
  // In 64 bits neither the sum nor the rounding of 32-bit sizes can wrap.
  if (BASE + round_page(code) + round_page(rodata) + round_page(data) > WINDOW_END)
    return format(r, "3DSX segments exceed the 0x00100000-0x04000000 window");
  x.sizes[0] = code;
  x.sizes[1] = rodata;
  x.sizes[2] = data - bss;
  x.bss = bss;
  layout_facts(r, x);

  x.header = CtrSpan{0, header_size + 3 * (uint64_t)relocation_length};
  x.segments = CtrSpan{x.header.size, (uint64_t)code + rodata + (data - bss)};
  if (!ctr_fits(r->size, x.segments.offset, x.segments.size)) return outside(r);
  if (!read_counts(r, &x, header_size, relocation_length)) return false;
  if (!ctr_fits(r->size, x.tables.offset, x.tables.size)) return outside(r);
  if (!check_parts(r, &x, h, extended)) return false;

  // A 3DSX names no title: the manifest says so with zeros.
  p->title_id = 0;
  p->version = 0;
  if (OrvCtrFacts *f = ctr_facts(r)) {
    f->title_id = 0;
    f->title_version = 0;
    f->have |= ORV_FACT_TITLE;
  }
  return true;
}

// Segments and tables are read once to build the image, the SMDH and the
// RomFS once to be written.
static uint64_t threedsx_rest(const CtrReader *r, const CtrPackage *) { return r->size; }

// The header as stored, the code image of whole pages, the SMDH and the
// RomFS, which its files fill no further.
static bool threedsx_space(CtrReader *, const CtrPackage *p, uint64_t *bytes) {
  const CtrThreedsx &x = p->threedsx;
  *bytes = x.header.size + round_page(x.sizes[0]) + round_page(x.sizes[1]) + round_page(x.sizes[2]) +
           x.smdh.size + x.romfs.size;
  return true;
}

// The code image in the unrelocated layout, which is also the load layout
// moved to BASE: code, rodata and data, each from a page boundary. It holds
// the initialised data's pages; the BSS pages beyond them are memory only.
struct Image {
  uint8_t *bytes;  // `held` bytes of the image from `at`
  uint64_t at, held;
  uint64_t size;
  uint64_t starts[3];  // where each segment starts
  uint64_t ends[3];    // where its pages end (data: the BSS included)
  uint64_t patched;    // words relocated
};

// One relocation table of a segment, read forward a block of entries at a
// time: the word it has reached and the words of its current entry to patch.
struct Cursor {
  CtrSpan table;  // its entries in the file
  uint64_t read;  // bytes of it read
  uint8_t *block;
  size_t capacity, filled, used;
  int kind;           // ABSOLUTE or RELATIVE
  uint64_t position;  // in words of the image
  uint32_t left;
  bool done;  // the table is through
};

static bool patch_word(CtrReader *r, Image *image, int kind, uint64_t position) {
  // The entry checks keep every patched word inside what is held.
  if (4 * position < image->at || 4 * position - image->at > image->held - 4)
    return format(r, "3DSX relocation runs past its segment");
  uint8_t *word = image->bytes + (4 * position - image->at);
  const uint32_t value = ctr_le32(word);
  const uint32_t subtype = value >> SUBTYPE_SHIFT;
  const uint32_t offset = value & OFFSET_MASK;
  if (kind == ABSOLUTE ? subtype != 0 : subtype > PREL31) return format(r, "invalid 3DSX relocation subtype");
  // The end of the program is a valid one-past-the-end target, such as the end of the BSS.
  if (offset > image->ends[2]) return format(r, "3DSX relocation target outside the program");
  uint32_t target = BASE + offset;
  uint32_t result = kind == ABSOLUTE ? target : target - (uint32_t)(BASE + 4 * position);
  if (subtype == PREL31) result &= 0x7FFFFFFF;
  word[0] = (uint8_t)result;
  word[1] = (uint8_t)(result >> 8);
  word[2] = (uint8_t)(result >> 16);
  word[3] = (uint8_t)(result >> 24);
  return true;
}

// Takes the cursor's next entry: skips its words and checks that the words
// it patches lie in the segment's pages (`limit`) and in the image. False at
// the end of the table, or after a failure.
static bool next_entry(CtrReader *r, const Image *image, Cursor *c, uint64_t limit, bool *done) {
  if (c->used == c->filled) {
    if (c->read == c->table.size) {
      *done = true;
      return true;
    }
    const uint64_t rest = c->table.size - c->read;
    c->filled = rest < c->capacity ? (size_t)rest : c->capacity;
    c->used = 0;
    if (!ctr_read(r, c->table, c->read, c->block, c->filled)) return false;
    c->read += c->filled;
  }
  const uint32_t skip = ctr_le16(c->block + c->used), patch = ctr_le16(c->block + c->used + 2);
  c->used += ENTRY;
  // position <= limit throughout, so the subtractions cannot wrap.
  if (skip > limit - c->position) return format(r, "3DSX relocation runs past its segment");
  c->position += skip;
  if (patch > limit - c->position) return format(r, "3DSX relocation runs past its segment");
  if (patch != 0 && c->position + patch > image->size / 4)
    return format(r, "3DSX relocation patches the BSS beyond the initialised data");
  c->left = patch;
  return true;
}

// Applies the table: the words of each entry are patched in place, one step
// each, so the work is linear in the entries and the words patched. It stops
// at the word `until` (the end of what is held) and goes on from there when
// called again; with `until` past the image it runs to the end of the table.
static bool apply(CtrReader *r, Image *image, Cursor *c, uint64_t limit, uint64_t until) {
  while (!c->done) {
    for (; c->left != 0 && c->position < until; c->left--, c->position++, image->patched++)
      if (!patch_word(r, image, c->kind, c->position)) return false;
    if (c->left != 0 || c->position >= until) return true;
    if (!next_entry(r, image, c, limit, &c->done)) return false;
  }
  return true;
}

// The cursors of one segment's absolute and relative tables, which lie at
// `*tables` among all the tables; `*tables` moves past the segment's later
// tables, which are skipped.
static void segment_cursors(const CtrThreedsx &x, const Image &image, int s, uint64_t *tables,
                            uint8_t *blocks[2], size_t capacity, Cursor cursors[2]) {
  for (int t = 0; t < 2; t++) {
    Cursor &c = cursors[t];
    c = Cursor{};
    c.table = CtrSpan{x.tables.offset + *tables, (uint64_t)x.counts[s][t] * ENTRY};
    c.block = blocks[t];
    c.capacity = capacity;
    c.kind = t == 0 ? ABSOLUTE : RELATIVE;
    c.position = image.starts[s] / 4;
    *tables += c.table.size;
  }
  *tables += x.skipped[s];
}

// One segment's absolute table, then its relative one, as a loader applies
// them: a word named by both is patched by the absolute entry first.
static bool relocate(CtrReader *r, const CtrThreedsx &x, Image *image, int s, uint64_t *tables,
                     uint8_t *blocks[2]) {
  Cursor cursors[2];
  segment_cursors(x, *image, s, tables, blocks, CTR_BLOCK, cursors);
  return apply(r, image, &cursors[0], image->ends[s] / 4, UINT64_MAX) &&
         apply(r, image, &cursors[1], image->ends[s] / 4, UINT64_MAX);
}

// Where each segment's pages lie in the image, and the image's size.
static void place_segments(CtrReader *r, const CtrThreedsx &x, Image *image) {
  uint64_t at = 0;
  for (int i = 0; i < 3; i++) {
    image->starts[i] = at;
    at += round_page(x.sizes[i]);
  }
  image->size = at;
  image->ends[0] = image->starts[1];
  image->ends[1] = image->starts[2];
  image->ends[2] = image->starts[2] + round_page((uint64_t)x.sizes[2] + x.bss);
  if (OrvCtrFacts *f = ctr_facts(r)) {
    f->code_stored = x.segments.size;
    f->code_image = image->size;
    f->have |= ORV_FACT_CODE;
  }
}

// The whole image: the segments are read a megabyte at a time, each read as
// soon as the first pass over the input has gone past it, so reading keeps
// pace with that pass; the tables, which follow them, are applied once all are in.
static bool build_image(CtrReader *r, const CtrThreedsx &x, Image *image) {
  place_segments(r, x, image);
  // Inside the window, so below 64 MiB; a block of entries for each of a segment's tables.
  image->bytes = (uint8_t *)ctr_alloc(r, (size_t)image->size, true);
  image->held = image->size;
  uint8_t *blocks[2] = {(uint8_t *)ctr_alloc(r, CTR_BLOCK, false), (uint8_t *)ctr_alloc(r, CTR_BLOCK, false)};
  bool ok = image->bytes && blocks[0] && blocks[1];
  if (!ok) ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "out of memory");
  uint64_t stored = 0, tables = 0;
  for (int s = 0; ok && s < 3; s++) {
    for (uint64_t done = 0; ok && done < x.sizes[s];) {
      const uint64_t rest = x.sizes[s] - done;
      const size_t take = rest < CTR_BLOCK ? (size_t)rest : CTR_BLOCK;
      ok = ctr_read(r, x.segments, stored + done, image->bytes + image->starts[s] + done, take);
      done += take;
    }
    stored += x.sizes[s];
  }
  for (int s = 0; ok && s < 3; s++) ok = relocate(r, x, image, s, &tables, blocks);
  free(blocks[0]);
  free(blocks[1]);
  if (OrvCtrFacts *f = ctr_facts(r)) f->threedsx.patched_words = image->patched;
  return ok;
}

static bool copy_to(CtrReader *r, CtrSpan span, const char *stage, const char *name) {
  char *path = orv_path_join(stage, name);
  bool ok = ctr_copy(r, span, path, nullptr);
  free(path);
  return ok;
}

static bool make_directory(CtrReader *r, const char *stage, const char *name) {
  char *path = orv_path_join(stage, name);
  bool ok = ctr_directory(r, path);
  free(path);
  return ok;
}

static bool write_code(CtrReader *r, const char *stage, const Image &image) {
  char *path = orv_path_join(stage, "exefs/.code");
  bool ok = ctr_write(r, path, image.bytes, (size_t)image.size);
  free(path);
  return ok;
}

static bool write_manifest(CtrReader *r, const CtrPackage *p, const char *stage, const Image &image,
                           const uint8_t digest[32]) {
  const CtrThreedsx &x = p->threedsx;
  CtrImage manifest = {BASE, 0, x.bss, {}, digest};
  for (int i = 0; i < 3; i++)
    manifest.segments[i] = {(uint32_t)(BASE + image.starts[i]), (uint32_t)(round_page(x.sizes[i]) / PAGE),
                            x.sizes[i]};
  return ctr_manifest_write(r, p, stage, &manifest, image.bytes, (size_t)image.size);
}

// An inspection builds the whole image, and meets the checks in their order.
static bool inspect_image(CtrReader *r, const CtrPackage *p, const char *stage) {
  const CtrThreedsx &x = p->threedsx;
  Image image = {};
  bool ok = build_image(r, x, &image);
  // The image is final: its digest is taken beside the writes that follow.
  CtrDigestJob *job = ok ? ctr_digest_start(image.bytes, (size_t)image.size) : nullptr;
  ok = ok && copy_to(r, x.header, stage, "3dsx-header.bin");
  ok = ok && make_directory(r, stage, "exefs") && write_code(r, stage, image) &&
       (x.smdh.size == 0 || copy_to(r, x.smdh, stage, "exefs/icon")) &&
       (x.romfs.size == 0 ? make_directory(r, stage, "romfs") : ctr_romfs_level3(r, x.romfs, stage));
  uint8_t digest[32];
  // Waited for whatever happened, before the image is released.
  bool hashed = ctr_digest_end(r, job, ok ? image.bytes : nullptr, (size_t)image.size, digest);
  ok = ok && hashed && write_manifest(r, p, stage, image, digest);
  free(image.bytes);
  return ok;
}

// An extraction makes the image a window at a time: each is filled from the
// segments, relocated, hashed and written before the next, so that no buffer
// of the image's size is ever touched (where memory is virtual, touching tens
// of fresh megabytes costs more than all the relocation). A word belongs to
// one window, so the absolute entries still patch it before the relative ones.
static const size_t TABLE_BLOCK = 64 << 10;

struct Windows {
  const CtrThreedsx *x;
  Image image;
  uint64_t stored[3];  // where each segment's bytes start among the stored ones
  Cursor cursors[3][2];
  bool through[3];  // every table of the segment applied
  EVP_MD_CTX *context;
};

static bool begin_windows(CtrReader *r, const CtrThreedsx &x, Windows *w, uint8_t *blocks) {
  w->x = &x;
  place_segments(r, x, &w->image);
  uint64_t stored = 0, tables = 0;
  for (int s = 0; s < 3; s++) {
    w->stored[s] = stored;
    stored += x.sizes[s];
    uint8_t *pair[2] = {blocks + 2 * s * TABLE_BLOCK, blocks + (2 * s + 1) * TABLE_BLOCK};
    segment_cursors(x, w->image, s, &tables, pair, TABLE_BLOCK, w->cursors[s]);
  }
  w->context = EVP_MD_CTX_new();
  if (!w->context || EVP_DigestInit_ex(w->context, EVP_sha256(), nullptr) != 1) return ctr_digest_failed(r);
  return true;
}

static bool fill_window(CtrReader *r, void *state, uint64_t at, uint8_t *block, size_t take) {
  Windows *w = (Windows *)state;
  const CtrThreedsx &x = *w->x;
  Image &image = w->image;
  const uint64_t end = at + take;
  memset(block, 0, take);
  uint64_t read = 0;  // stored bytes read up to this window's end
  for (int s = 0; s < 3; s++) {
    if (end <= image.starts[s]) break;
    const uint64_t from = at > image.starts[s] ? at : image.starts[s];
    const uint64_t to = end - image.starts[s] < x.sizes[s] ? end : image.starts[s] + x.sizes[s];
    if (from < to && !ctr_read(r, x.segments, w->stored[s] + (from - image.starts[s]), block + (from - at),
                               (size_t)(to - from)))
      return false;
    read = w->stored[s] + (to - image.starts[s]);
  }
  image.bytes = block;
  image.at = at;
  image.held = take;
  bool ok = true;
  for (int s = 0; ok && s < 3; s++) {
    if (w->through[s] || (image.starts[s] >= end && end != image.size)) continue;
    // Once the window reaches the end of the segment's pages, the rest of its
    // tables can patch nothing (the entry checks refuse it) and is run through.
    const uint64_t pages = s == 2 ? image.size : image.ends[s];
    const bool last = pages <= end;
    for (int t = 0; ok && t < 2; t++)
      ok = apply(r, &image, &w->cursors[s][t], image.ends[s] / 4, last ? UINT64_MAX : end / 4);
    w->through[s] = last;
  }
  image.bytes = nullptr;
  if (!ok) return false;
  if (EVP_DigestUpdate(w->context, block, take) != 1) return ctr_digest_failed(r);
  // The segments up to here are read no more.
  ctr_rehash_ahead(r, x.segments.offset + read);
  return true;
}

static bool write_windows(CtrReader *r, const CtrThreedsx &x, const char *stage, Windows *w,
                          uint8_t digest[32]) {
  uint8_t *blocks = (uint8_t *)ctr_alloc(r, 6 * TABLE_BLOCK, false);
  if (!blocks) return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "out of memory");
  char *path = orv_path_join(stage, "exefs/.code");
  bool ok = begin_windows(r, x, w, blocks) && ctr_write_filled(r, path, w->image.size, fill_window, w);
  free(path);
  free(blocks);
  if (OrvCtrFacts *f = ctr_facts(r)) f->threedsx.patched_words = w->image.patched;
  if (ok && EVP_DigestFinal_ex(w->context, digest, nullptr) != 1) ok = ctr_digest_failed(r);
  EVP_MD_CTX_free(w->context);
  return ok;
}

// The windows meet the checks in another order than the whole image, and
// the outputs are created before the last of them: the failure given is the
// one the whole image meets first, when it meets one.
static bool failure_in_order(CtrReader *r, const CtrThreedsx &x) {
  CtrAside aside = ctr_set_aside(r);
  Image image = {};
  build_image(r, x, &image);
  free(image.bytes);
  return ctr_put_back(r, &aside);
}

static bool threedsx_write(CtrReader *r, const CtrPackage *p, const char *stage) {
  if (ctr_inspecting(r)) return inspect_image(r, p, stage);
  const CtrThreedsx &x = p->threedsx;
  // The final pass begins once the header is copied, and follows the windows.
  bool ok = copy_to(r, x.header, stage, "3dsx-header.bin");
  if (ok) ctr_rehash_ahead(r, x.header.size);
  Windows w = {};
  uint8_t digest[32];
  ok = ok && make_directory(r, stage, "exefs") && write_windows(r, x, stage, &w, digest);
  if (!ok) return failure_in_order(r, x);
  ctr_rehash_ahead(r, x.tables.offset + x.tables.size);
  ok = (x.smdh.size == 0 || copy_to(r, x.smdh, stage, "exefs/icon")) &&
       (x.romfs.size == 0 ? make_directory(r, stage, "romfs") : ctr_romfs_level3(r, x.romfs, stage));
  return ok && write_manifest(r, p, stage, w.image, digest);
}

const CtrFormat ctr_3dsx_format = {ORV_CTR_3DSX,  "3DSX",         threedsx_check,
                                   threedsx_rest, threedsx_space, threedsx_write};
