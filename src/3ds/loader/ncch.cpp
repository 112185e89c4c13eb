// The boot NCCH: header and sections, ExHeader with the process segments, the
// ExeFS files with the code image expanded, the RomFS step and manifest.ini;
// and the check of every hash that any NCCH carries, for containers whose own
// hashes do not cover it.
//
// Offsets of the header count 512-byte media units from the start of the
// boot content; every product is formed in 64 bits, so none can wrap.
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "internal.h"

static const uint64_t UNIT = 0x200;
static const uint64_t PAGE = 0x1000;
static const uint64_t WINDOW_START = 0x00100000;
static const uint64_t WINDOW_END = 0x04000000;
static const uint32_t STACK_LIMIT = 0x800000;
static const uint64_t CODE_LIMIT = 0x4000000;
static const size_t EXHEADER_SIZE = 0x800;
static const size_t EXHEADER_HASHED = 0x400;
static const int EXEFS_ENTRIES = 10;

// NCCH header fields.
static const size_t HEADER_SIZE = 0x200;
static const size_t MAGIC = 0x100;
static const size_t CONTENT_UNITS = 0x104;
static const size_t PROGRAM_ID = 0x118;
static const size_t LOGO_HASH = 0x130;
static const size_t EXHEADER_HASH = 0x160;
static const size_t EXHEADER_SIZE_FIELD = 0x180;
static const size_t PLATFORM = 0x18C;
static const size_t CONTENT_TYPE = 0x18D;
static const size_t UNIT_EXPONENT = 0x18E;
static const size_t FLAGS = 0x18F;
static const size_t EXEFS_HASH_UNITS = 0x1A8;
static const size_t ROMFS_HASH_UNITS = 0x1B8;
static const size_t EXEFS_SUPERBLOCK_HASH = 0x1C0;
static const size_t ROMFS_SUPERBLOCK_HASH = 0x1E0;
// Offset and size of the plain region, logo region, ExeFS and RomFS.
static const size_t SECTION_FIELDS[4] = {0x190, 0x198, 0x1A0, 0x1B0};
static const uint8_t NO_ROMFS = 0x02;
static const uint8_t NO_CRYPTO = 0x04;
static const uint8_t EXECUTABLE = 0x02;
static const uint8_t KIND_BITS = 0x1E;  // executable, system update, manual, child
// With an ExHeader, the sections start after it.
static const uint64_t FIRST_AFTER_EXHEADER = HEADER_SIZE + EXHEADER_SIZE;

// ExHeader fields.
static const size_t CODE_FLAGS = 0x0D;
static const uint8_t CODE_COMPRESSED = 0x01;
// Address, pages and bytes of the text, read-only and data segments.
static const size_t SEGMENT_FIELDS[3] = {0x10, 0x20, 0x30};
static const size_t STACK_SIZE = 0x1C;
static const size_t BSS_SIZE = 0x3C;
static const size_t EXHEADER_PROGRAM_ID = 0x200;

// ExeFS header: ten entries of name, offset and size, then the files'
// hashes in reverse order, entry i's at HASHES_END - 32 * i.
static const size_t EXEFS_HEADER = 0x200;
static const size_t HASHES_END = 0x1E0;
static const uint8_t ASCII_END = 0x80;

struct Segment {
  uint32_t address;
  uint32_t pages;
  uint32_t bytes;
};

// What the header half has checked, for the ExeFS half.
struct Ncch {
  CtrSpan span;  // the whole NCCH
  uint8_t h[HEADER_SIZE];
  uint8_t exheader[EXHEADER_SIZE];
  CtrSpan logo;
  CtrSpan exe;
  CtrSpan rom;
  Segment segments[3];  // text, read-only, data
  uint32_t stack;
  uint32_t bss;
  bool compressed;
  uint64_t expected;  // size of the code image
  uint64_t minimum;   // code must reach through the data segment's bytes
};

struct ExeFs {
  uint8_t header[EXEFS_HEADER];
  char names[EXEFS_ENTRIES][9];
  CtrSpan files[EXEFS_ENTRIES];
  int code_index;
};

static bool format(CtrReader *r, const char *message) {
  return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "%s", message);
}

static bool overlap(uint64_t a, uint64_t x, uint64_t b, uint64_t y) { return a < b + y && b < a + x; }

static uint64_t round_page(uint64_t value) { return (value + PAGE - 1) / PAGE * PAGE; }

// Magic, media unit, platform and encryption: what every NCCH is held to.
static bool check_kind(CtrReader *r, const uint8_t *h) {
  if (memcmp(h + MAGIC, "NCCH", 4) != 0)
    return ctr_fail(r, ORV_CTR_EXTRACT_UNSUPPORTED, "boot content is not NCCH");
  if (h[UNIT_EXPONENT] != 0 || h[PLATFORM] != 1)
    return ctr_fail(r, ORV_CTR_EXTRACT_UNSUPPORTED, "unsupported NCCH media unit/platform");
  if (!(h[FLAGS] & NO_CRYPTO))
    return ctr_fail(r, ORV_CTR_EXTRACT_UNSUPPORTED, "encrypted NCCH is not supported");
  return true;
}

static bool check_header(CtrReader *r, const CtrPackage *p, const uint8_t *h) {
  if (!check_kind(r, h)) return false;
  if ((h[CONTENT_TYPE] & KIND_BITS) != EXECUTABLE)
    return ctr_fail(r, ORV_CTR_EXTRACT_UNSUPPORTED, "boot NCCH is not an executable application");
  if ((uint64_t)ctr_le32(h + CONTENT_UNITS) * UNIT != p->boot.size ||
      ctr_le64(h + PROGRAM_ID) != p->title_id || ctr_le32(h + EXHEADER_SIZE_FIELD) != EXHEADER_HASHED)
    return format(r, "NCCH size/title/ExHeader mismatch");
  return true;
}

// Plain region, logo region, ExeFS and RomFS, in that order, after the
// header and the ExHeader when there is one. A RomFS size of 0 means no RomFS,
// whatever the "no RomFS" flag says; the flag beside a RomFS is refused.
static bool check_sections(CtrReader *r, Ncch *n) {
  const uint64_t total = n->span.size;
  const uint64_t first = ctr_le32(n->h + EXHEADER_SIZE_FIELD) != 0 ? FIRST_AFTER_EXHEADER : UNIT;
  CtrSpan regions[4];
  for (int i = 0; i < 4; i++) {
    uint64_t offset = (uint64_t)ctr_le32(n->h + SECTION_FIELDS[i]) * UNIT;
    uint64_t size = (uint64_t)ctr_le32(n->h + SECTION_FIELDS[i] + 4) * UNIT;
    if ((size != 0 && offset < first) || !ctr_fits(total, offset, size)) {
      // Only an NCCH that is the whole file ends where the file does: inside a
      // container, the container's own checks have placed it in the file.
      if (n->span.offset == 0 && n->span.size == r->size)
        return ctr_range_fail(r, "invalid NCCH section range", offset, size);
      return format(r, "invalid NCCH section range");
    }
    regions[i] = CtrSpan{n->span.offset + offset, size};
    if (size == 0) continue;
    for (int j = 0; j < i; j++)
      if (regions[j].size != 0 && overlap(regions[i].offset, size, regions[j].offset, regions[j].size))
        return format(r, "overlapping NCCH sections");
  }
  n->logo = regions[1];
  n->exe = regions[2];
  n->rom = regions[3];
  if ((n->h[FLAGS] & NO_ROMFS) != 0 && n->rom.size != 0)
    return format(r, "missing ExeFS or inconsistent RomFS flag");
  return true;
}

static bool exheader_hash_matches(CtrReader *r, const Ncch *n) {
  uint8_t digest[32];
  if (!ctr_sha256(r, n->exheader, EXHEADER_HASHED, digest)) return false;
  if (!ctr_same_digest(digest, n->h + EXHEADER_HASH)) return format(r, "ExHeader hash/program ID mismatch");
  return true;
}

static bool check_exheader(CtrReader *r, const CtrPackage *p, Ncch *n) {
  const uint8_t *e = n->exheader;
  if (!exheader_hash_matches(r, n)) return false;
  // An update runs as its base application, whose save data it keeps, so
  // its ExHeader may carry the base's ID.
  uint64_t program_id = ctr_le64(e + EXHEADER_PROGRAM_ID);
  if (program_id != p->title_id &&
      (p->kind != ORV_CTR_KIND_UPDATE || program_id != orv_ctr_base_title_id(p->title_id)))
    return format(r, "ExHeader hash/program ID mismatch");
  n->compressed = (e[CODE_FLAGS] & CODE_COMPRESSED) != 0;
  n->stack = ctr_le32(e + STACK_SIZE);
  n->bss = ctr_le32(e + BSS_SIZE);
  for (int i = 0; i < 3; i++) {
    Segment s = {ctr_le32(e + SEGMENT_FIELDS[i]), ctr_le32(e + SEGMENT_FIELDS[i] + 4),
                 ctr_le32(e + SEGMENT_FIELDS[i] + 8)};
    n->segments[i] = s;
    uint64_t length = (uint64_t)s.pages * PAGE;
    if (length < s.bytes) return format(r, "invalid ExHeader segment/BSS range");
    uint64_t memory = i == 2 ? length + round_page(n->bss) : length;
    // A segment that takes no memory takes no address either.
    if (memory == 0) continue;
    if (s.address % PAGE != 0 || s.address < WINDOW_START || s.address > WINDOW_END ||
        memory > WINDOW_END - s.address)
      return format(r, "invalid ExHeader segment/BSS range");
    for (int j = 0; j < i; j++) {
      const Segment &t = n->segments[j];
      if (t.pages != 0 && overlap(s.address, memory, t.address, (uint64_t)t.pages * PAGE))
        return format(r, "overlapping process segments");
    }
  }
  const Segment &text = n->segments[0];
  if (text.pages == 0 || text.bytes == 0 || n->stack == 0 || n->stack > STACK_LIMIT)
    return format(r, "invalid code/stack/BSS sizes");
  // Inside the window without overlaps, so below 64 MiB.
  n->expected = ((uint64_t)text.pages + n->segments[1].pages + n->segments[2].pages) * PAGE;
  n->minimum = ((uint64_t)text.pages + n->segments[1].pages) * PAGE + n->segments[2].bytes;
  return true;
}

void ctr_ncch_facts(CtrReader *r, const uint8_t *h) {
  OrvCtrFacts *f = ctr_facts(r);
  if (!f) return;
  memcpy(f->ncch_magic, h + MAGIC, 4);
  for (int i = 0; i < 4; i++)
    if (f->ncch_magic[i] < 0x20 || f->ncch_magic[i] > 0x7E) f->ncch_magic[i] = '?';
  f->ncch_units = ctr_le32(h + CONTENT_UNITS);
  f->ncch_program_id = ctr_le64(h + PROGRAM_ID);
  f->platform = h[PLATFORM];
  f->content_type = h[CONTENT_TYPE];
  f->unit_exponent = h[UNIT_EXPONENT];
  f->section_flags = h[FLAGS];
  for (int i = 0; i < 4; i++) {
    f->section_offset[i] = ctr_le32(h + SECTION_FIELDS[i]);
    f->section_size[i] = ctr_le32(h + SECTION_FIELDS[i] + 4);
  }
  f->exefs_hash_units = ctr_le32(h + EXEFS_HASH_UNITS);
  f->romfs_hash_units = ctr_le32(h + ROMFS_HASH_UNITS);
  f->have |= ORV_FACT_NCCH;
}

static void exheader_facts(CtrReader *r, const uint8_t *e) {
  OrvCtrFacts *f = ctr_facts(r);
  if (!f) return;
  f->exheader_program_id = ctr_le64(e + EXHEADER_PROGRAM_ID);
  f->compressed = (e[CODE_FLAGS] & CODE_COMPRESSED) != 0;
  for (int i = 0; i < 3; i++)
    f->segments[i] = {ctr_le32(e + SEGMENT_FIELDS[i]), ctr_le32(e + SEGMENT_FIELDS[i] + 4),
                      ctr_le32(e + SEGMENT_FIELDS[i] + 8)};
  f->stack = ctr_le32(e + STACK_SIZE);
  f->bss = ctr_le32(e + BSS_SIZE);
  f->have |= ORV_FACT_EXHEADER;
}

static bool read_header(CtrReader *r, const CtrPackage *p, CtrSpan span, Ncch *n) {
  n->span = span;
  if (!ctr_read(r, span, 0, n->h, sizeof n->h)) return false;
  if (span.offset == p->boot.offset) ctr_ncch_facts(r, n->h);
  return true;
}

static bool exefs_hash_matches(CtrReader *r, const Ncch *n) {
  uint64_t hashed = (uint64_t)ctr_le32(n->h + EXEFS_HASH_UNITS) * UNIT;
  if (hashed == 0 || hashed > n->exe.size) return format(r, "invalid ExeFS superblock hash/range");
  return ctr_hash_matches(r, CtrSpan{n->exe.offset, hashed}, n->h + EXEFS_SUPERBLOCK_HASH);
}

static uint64_t romfs_hashed(const Ncch *n) { return (uint64_t)ctr_le32(n->h + ROMFS_HASH_UNITS) * UNIT; }

static bool romfs_hash_matches(CtrReader *r, const Ncch *n) {
  uint64_t hashed = romfs_hashed(n);
  if (hashed == 0 || hashed > n->rom.size) return format(r, "invalid RomFS superblock hash/range");
  return ctr_hash_matches(r, CtrSpan{n->rom.offset, hashed}, n->h + ROMFS_SUPERBLOCK_HASH);
}

// The first half: header, sections, ExeFS superblock hash and ExHeader.
static bool check_ncch(CtrReader *r, const CtrPackage *p, Ncch *n) {
  if (!read_header(r, p, p->boot, n)) return false;
  if (!check_header(r, p, n->h) || !check_sections(r, n)) return false;
  if (n->exe.size == 0) return format(r, "missing ExeFS or inconsistent RomFS flag");
  if (!exefs_hash_matches(r, n)) return false;
  if (!ctr_read(r, p->boot, HEADER_SIZE, n->exheader, sizeof n->exheader)) return false;
  exheader_facts(r, n->exheader);
  return check_exheader(r, p, n);
}

static bool check_entries(CtrReader *r, const Ncch *n, ExeFs *x) {
  x->code_index = -1;
  if (!ctr_read(r, n->exe, 0, x->header, sizeof x->header)) return false;
  for (int i = 0; i < EXEFS_ENTRIES; i++) {
    const uint8_t *e = x->header + 16 * i;
    x->files[i] = CtrSpan{0, 0};
    memset(x->names[i], 0, sizeof x->names[i]);
    if (e[0] == 0) {
      for (int k = 1; k < 16; k++)
        if (e[k] != 0) return format(r, "invalid empty ExeFS entry");
      continue;
    }
    bool ended = false;
    for (int k = 0; k < 8; k++) {
      if (e[k] >= ASCII_END || (ended && e[k] != 0)) return format(r, "invalid ExeFS name encoding/padding");
      if (e[k] == 0) ended = true;
    }
    memcpy(x->names[i], e, 8);
    if (!ctr_name(x->names[i])) return format(r, "unsafe ExeFS filename");
    uint64_t offset = (uint64_t)ctr_le32(e + 8) + EXEFS_HEADER;
    uint64_t size = ctr_le32(e + 12);
    if (!ctr_fits(n->exe.size, offset, size)) return format(r, "ExeFS file exceeds section");
    x->files[i] = CtrSpan{n->exe.offset + offset, size};
    for (int j = 0; j < i; j++) {
      if (x->names[j][0] == 0) continue;
      const CtrSpan &a = x->files[i], &b = x->files[j];
      if (strcmp(x->names[i], x->names[j]) == 0 ||
          (a.size != 0 && b.size != 0 && overlap(a.offset, a.size, b.offset, b.size)))
        return format(r, "duplicate or overlapping ExeFS files");
    }
    if (strcmp(x->names[i], ".code") == 0) x->code_index = i;
  }
  return true;
}

static bool check_code_entry(CtrReader *r, const ExeFs *x) {
  if (x->code_index < 0 || x->files[x->code_index].size == 0 || x->files[x->code_index].size > CODE_LIMIT)
    return format(r, "missing or oversized ExeFS .code");
  return true;
}

// Both buffers get their final size at once; the image stays zero past the code.
static bool build_code(CtrReader *r, const Ncch *n, const ExeFs *x, uint8_t **stored, uint8_t **code) {
  const CtrSpan span = x->files[x->code_index];
  const size_t stored_size = (size_t)span.size;
  OrvCtrFacts *f = ctr_facts(r);
  if (f) {
    f->code_stored = stored_size;
    f->code_image = n->expected;
    f->have |= ORV_FACT_CODE;
  }
  *stored = (uint8_t *)ctr_alloc(r, stored_size, false);
  *code = (uint8_t *)ctr_alloc(r, (size_t)n->expected, true);
  if (!*stored || !*code) return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "out of memory");
  if (!ctr_read(r, span, 0, *stored, stored_size)) return false;
  uint64_t expanded;
  if (n->compressed) {
    if (stored_size < 8) return format(r, "BLZ expansion exceeds segment sizes");
    expanded = stored_size + (uint64_t)ctr_le32(*stored + stored_size - 4);
    if (f) f->code_expanded = expanded;
    if (expanded > n->expected) return format(r, "BLZ expansion exceeds segment sizes");
    if (!orv_ctr_blz(*stored, stored_size, *code, (size_t)expanded))
      return format(r, "invalid ExeFS BLZ stream");
  } else {
    if (stored_size > n->expected) return format(r, "code exceeds process segment sizes");
    memcpy(*code, *stored, stored_size);
    expanded = stored_size;
    if (f) f->code_expanded = expanded;
  }
  if (expanded < n->minimum) return format(r, "code is shorter than process segments");
  return true;
}

static bool write_exefs(CtrReader *r, const char *stage, const Ncch *n, const ExeFs *x, const uint8_t *code) {
  char *folder = orv_path_join(stage, "exefs");
  bool ok = ctr_directory(r, folder);
  free(folder);
  for (int i = 0; ok && i < EXEFS_ENTRIES; i++) {
    if (x->names[i][0] == 0) continue;
    const uint8_t *hash = x->header + HASHES_END - 32 * i;
    char *path = orv_format("%s/exefs/%s", stage, x->names[i]);
    // The stored .code is checked against its hash only now, after the image
    // was built from it; the image, not the stored form, is written.
    if (i == x->code_index)
      ok = ctr_hash_matches(r, x->files[i], hash) && ctr_write(r, path, code, (size_t)n->expected);
    else
      ok = ctr_copy(r, x->files[i], path, hash);
    free(path);
  }
  return ok;
}

static bool write_raw(CtrReader *r, const char *stage, const char *name, const void *data, size_t size) {
  char *path = orv_path_join(stage, name);
  bool ok = ctr_write(r, path, data, size);
  free(path);
  return ok;
}

static bool write_romfs(CtrReader *r, const char *stage, const Ncch *n) {
  if (n->rom.size == 0) {
    char *path = orv_path_join(stage, "romfs");
    bool ok = ctr_directory(r, path);
    free(path);
    return ok;
  }
  return romfs_hash_matches(r, n) && ctr_romfs_extract(r, n->rom, stage);
}

static bool write_manifest(CtrReader *r, const CtrPackage *p, const char *stage, const Ncch *n,
                           const uint8_t *code) {
  CtrImage image = {n->segments[0].address, n->stack, n->bss, {}, nullptr};
  for (int i = 0; i < 3; i++)
    image.segments[i] = {n->segments[i].address, n->segments[i].pages, n->segments[i].bytes};
  return ctr_manifest_write(r, p, stage, &image, code, (size_t)n->expected);
}

static bool extract_ncch(CtrReader *r, const CtrPackage *p, const char *stage, uint8_t **stored,
                         uint8_t **code) {
  Ncch n;
  ExeFs x;
  return check_ncch(r, p, &n) && check_entries(r, &n, &x) && check_code_entry(r, &x) &&
         build_code(r, &n, &x, stored, code) && write_exefs(r, stage, &n, &x, *code) &&
         write_raw(r, stage, "ncch.bin", n.h, sizeof n.h) &&
         write_raw(r, stage, "exheader.bin", n.exheader, sizeof n.exheader) && write_romfs(r, stage, &n) &&
         write_manifest(r, p, stage, &n, *code);
}

bool ctr_ncch_extract(CtrReader *r, const CtrPackage *p, const char *stage) {
  uint8_t *stored = nullptr;
  uint8_t *code = nullptr;
  bool ok = extract_ncch(r, p, stage, &stored, &code);
  free(stored);
  free(code);
  return ok;
}

bool ctr_ncch_space(CtrReader *r, CtrSpan boot, uint64_t *bytes) {
  *bytes = 0;
  uint8_t h[UNIT];
  if (boot.size < sizeof h) return true;
  if (!ctr_read(r, boot, 0, h, sizeof h)) return false;
  *bytes += sizeof h;
  for (size_t field : {SECTION_FIELDS[2], SECTION_FIELDS[3]}) {  // ExeFS, RomFS
    uint64_t offset = (uint64_t)ctr_le32(h + field) * UNIT;
    uint64_t size = (uint64_t)ctr_le32(h + field + 4) * UNIT;
    if (ctr_fits(boot.size, offset, size)) *bytes += size;
  }
  // The ExHeader's code set: three segments of address, pages and bytes.
  uint8_t code[BSS_SIZE + 4];
  if (boot.size < UNIT + EXHEADER_SIZE) return true;
  if (!ctr_read(r, boot, UNIT, code, sizeof code)) return false;
  *bytes += EXHEADER_SIZE;
  uint64_t image = ((uint64_t)ctr_le32(code + SEGMENT_FIELDS[0] + 4) +
                    ctr_le32(code + SEGMENT_FIELDS[1] + 4) + ctr_le32(code + SEGMENT_FIELDS[2] + 4)) *
                   PAGE;
  if (image <= CODE_LIMIT) *bytes += image;
  return true;
}

// The ExeFS of a DLC content: its superblock and file hashes, and no .code;
// its files are written into `folder` when one is given.
static bool dlc_exefs(CtrReader *r, const Ncch *n, const char *folder) {
  ExeFs x;
  if (!exefs_hash_matches(r, n) || !check_entries(r, n, &x)) return false;
  if (x.code_index >= 0) return format(r, "DLC content holds an ExHeader or code");
  for (int i = 0; i < EXEFS_ENTRIES; i++) {
    if (x.names[i][0] == 0) continue;
    const uint8_t *hash = x.header + HASHES_END - 32 * i;
    if (!folder) {
      if (!ctr_hash_matches(r, x.files[i], hash)) return false;
      continue;
    }
    char *path = orv_path_join(folder, x.names[i]);
    bool ok = ctr_copy(r, x.files[i], path, hash);
    free(path);
    if (!ok) return false;
  }
  return true;
}

bool ctr_dlc_content(CtrReader *r, const CtrPackage *p, CtrSpan span, bool first, const char *exefs,
                     const char *romfs) {
  Ncch n;
  n.span = span;
  if (!ctr_read(r, span, 0, n.h, sizeof n.h)) return false;
  if (first) ctr_ncch_facts(r, n.h);
  if (!check_kind(r, n.h)) return false;
  // Data only: the rules about an ExHeader and code give way to their absence.
  if (ctr_le32(n.h + EXHEADER_SIZE_FIELD) != 0 || (n.h[CONTENT_TYPE] & EXECUTABLE) != 0)
    return format(r, "DLC content holds an ExHeader or code");
  if ((uint64_t)ctr_le32(n.h + CONTENT_UNITS) * UNIT != span.size ||
      ctr_le64(n.h + PROGRAM_ID) != p->title_id)
    return format(r, "NCCH size/title/ExHeader mismatch");
  if (!check_sections(r, &n)) return false;
  if (n.rom.size == 0) return format(r, "DLC content has no RomFS");
  if (n.exe.size != 0 && !dlc_exefs(r, &n, exefs)) return false;
  if (n.logo.size != 0 && !ctr_hash_matches(r, n.logo, n.h + LOGO_HASH)) return false;
  return romfs_hash_matches(r, &n) && ctr_ivfc_verify(r, n.rom, romfs_hashed(&n)) &&
         ctr_romfs_extract_into(r, n.rom, romfs);
}

bool ctr_ncch_extract_staged(CtrReader *r, const CtrPackage *p, const char *stage, const char *copy_name) {
  if (ctr_inspecting(r)) return ctr_ncch_extract(r, p, stage);
  char *path = orv_path_join(stage, copy_name);
  FILE *copy = orv_fopen(path, "rb");
  free(path);
  if (!copy) return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot copy archive section");
  // The final pass begins now, behind the first one, which may still be
  // reading what follows (a card's padding); the manifest awaits the first.
  ctr_rehash_ahead(r, r->size);
  CtrPackage boot = *p;
  boot.boot = CtrSpan{0, p->boot.size};
  FILE *input = r->input;
  // The copy is this run's own output: no pass over the input guards it.
  r->input = copy;
  r->staged_input = true;
  bool ok = ctr_ncch_extract(r, &boot, stage);
  r->input = input;
  r->staged_input = false;
  fclose(copy);
  return ok;
}

// Every hash the NCCH carries, in the order of its sections. The header's own
// fields (magic, size, encryption) are the container's to check first.
bool ctr_ncch_verify(CtrReader *r, const CtrPackage *p, CtrSpan span, CtrIvfc *tree) {
  Ncch n;
  if (!read_header(r, p, span, &n) || !check_sections(r, &n)) return false;
  uint32_t exheader_size = ctr_le32(n.h + EXHEADER_SIZE_FIELD);
  if (exheader_size != 0) {
    if (exheader_size != EXHEADER_HASHED) return format(r, "NCCH size/title/ExHeader mismatch");
    if (!ctr_read(r, span, HEADER_SIZE, n.exheader, sizeof n.exheader) || !exheader_hash_matches(r, &n))
      return false;
  }
  if (n.exe.size != 0) {
    ExeFs x;
    if (!exefs_hash_matches(r, &n) || !check_entries(r, &n, &x)) return false;
    for (int i = 0; i < EXEFS_ENTRIES; i++)
      if (x.names[i][0] != 0 && !ctr_hash_matches(r, x.files[i], x.header + HASHES_END - 32 * i))
        return false;
  }
  if (n.logo.size != 0 && !ctr_hash_matches(r, n.logo, n.h + LOGO_HASH)) return false;
  if (tree) *tree = CtrIvfc{};
  if (n.rom.size == 0) return true;
  if (!romfs_hash_matches(r, &n)) return false;
  return tree ? ctr_ivfc_tree(r, n.rom, romfs_hashed(&n), tree) : ctr_ivfc_verify(r, n.rom, romfs_hashed(&n));
}
