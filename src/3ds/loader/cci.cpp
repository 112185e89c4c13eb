// Cartridge images (NCSD): the card's header and partition table in front of
// up to eight NCCH partitions, of which partition 0 is the application.
//
// Checks, in this order: the input limit; the magic; the media unit (only
// 0x200 bytes); the partition table (partition 0 present, every present
// partition after the first media unit, inside the file and apart from the
// others); the title (an application); then each present partition's NCCH
// header (magic, size against the table, no encryption). No hash covers a
// cartridge image from outside, so writing starts with every hash each
// partition carries; a failure of any of them is the one given, even where
// the application is copied before the later partitions are checked.
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "internal.h"

static const uint64_t UNIT = 0x200;
static const uint64_t INPUT_LIMIT = 0x100000000;
static const int PARTITIONS = 8;
static const size_t HEADER_SIZE = 0x200;

// NCSD header fields.
static const size_t MAGIC = 0x100;
static const size_t IMAGE_UNITS = 0x104;
static const size_t MEDIA_ID = 0x108;
static const size_t TABLE = 0x120;
static const size_t FLAGS = 0x188;
static const size_t UNIT_EXPONENT = FLAGS + 6;
static const size_t PARTITION_IDS = 0x190;
// Card-info header fields, after the NCSD header.
static const size_t USED_ROM_SIZE = 0x300;
static const size_t TITLE_VERSION = 0x310;

// NCCH header fields each partition is held to here.
static const size_t NCCH_MAGIC = 0x100;
static const size_t NCCH_UNITS = 0x104;
static const size_t NCCH_CONTENT_TYPE = 0x18D;
static const size_t NCCH_FLAGS = 0x18F;
static const uint8_t EXECUTABLE = 0x02;
static const uint8_t NO_CRYPTO = 0x04;

static bool format(CtrReader *r, const char *message) {
  return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "%s", message);
}

static void header_facts(CtrReader *r, const uint8_t *h) {
  OrvCtrFacts *f = ctr_facts(r);
  if (!f) return;
  memcpy(f->ncsd_magic, h + MAGIC, 4);
  for (int i = 0; i < 4; i++)
    if (f->ncsd_magic[i] < 0x20 || f->ncsd_magic[i] > 0x7E) f->ncsd_magic[i] = '?';
  f->ncsd_image_units = ctr_le32(h + IMAGE_UNITS);
  f->media_id = ctr_le64(h + MEDIA_ID);
  memcpy(f->partition_flags, h + FLAGS, sizeof f->partition_flags);
  for (int i = 0; i < PARTITIONS; i++) {
    OrvCtrPartitionFacts &part = f->partitions[i];
    part.offset_units = ctr_le32(h + TABLE + 8 * i);
    part.size_units = ctr_le32(h + TABLE + 8 * i + 4);
    part.id = ctr_le64(h + PARTITION_IDS + 8 * i);
    part.fs_type = h[0x110 + i];
    part.crypt_type = h[0x118 + i];
  }
  f->have |= ORV_FACT_NCSD;
}

// Every span is formed in 64 bits from 32-bit unit counts, so none can wrap.
static bool check_table(CtrReader *r, CtrPackage *p, const uint8_t *h) {
  for (int i = 0; i < PARTITIONS; i++) {
    uint64_t offset = (uint64_t)ctr_le32(h + TABLE + 8 * i) * UNIT;
    uint64_t size = (uint64_t)ctr_le32(h + TABLE + 8 * i + 4) * UNIT;
    p->partitions[i] = CtrSpan{size ? offset : 0, size};
    if (size == 0) {
      if (i == 0) return format(r, "cartridge image has no partition 0");
      continue;
    }
    if (offset < UNIT || !ctr_fits(r->size, offset, size))
      return ctr_range_fail(r, "invalid cartridge partition range", offset, size);
    for (int j = 0; j < i; j++) {
      const CtrSpan &other = p->partitions[j];
      if (other.size != 0 && offset < other.offset + other.size && other.offset < offset + size)
        return format(r, "overlapping cartridge partitions");
    }
  }
  return true;
}

static bool check_partition(CtrReader *r, CtrPackage *p, int i) {
  uint8_t h[HEADER_SIZE];
  if (!ctr_read(r, p->partitions[i], 0, h, sizeof h)) return false;
  p->partition_types[i] = h[NCCH_CONTENT_TYPE];
  if (OrvCtrFacts *f = ctr_facts(r)) {
    f->partitions[i].read = true;
    f->partitions[i].content_type = h[NCCH_CONTENT_TYPE];
  }
  if (i == 0) ctr_ncch_facts(r, h);
  if (memcmp(h + NCCH_MAGIC, "NCCH", 4) != 0) return format(r, "cartridge partition is not an NCCH");
  if ((uint64_t)ctr_le32(h + NCCH_UNITS) * UNIT != p->partitions[i].size)
    return format(r, "cartridge partition size does not match its NCCH");
  if (!(h[NCCH_FLAGS] & NO_CRYPTO))
    return ctr_fail(r, ORV_CTR_EXTRACT_UNSUPPORTED, "encrypted NCCH is not supported");
  return true;
}

static bool cci_check(CtrReader *r, CtrPackage *p) {
  if (r->size > INPUT_LIMIT) return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "CCI exceeds 4 GiB input limit");
  uint8_t h[HEADER_SIZE];
  if (!ctr_read(r, CtrSpan{0, r->size}, 0, h, sizeof h)) return false;
  header_facts(r, h);
  if (memcmp(h + MAGIC, "NCSD", 4) != 0) return format(r, "not a cartridge image: no NCSD header at 0x100");
  if (h[UNIT_EXPONENT] != 0)
    return ctr_fail(r, ORV_CTR_EXTRACT_UNSUPPORTED, "unsupported cartridge media unit size");
  if (!check_table(r, p, h)) return false;

  // Partition 0 starts after unit 0 and holds at least one unit, so the file
  // reaches past the card-info fields.
  uint8_t info[TITLE_VERSION + 2 - USED_ROM_SIZE];
  if (!ctr_read(r, CtrSpan{0, r->size}, USED_ROM_SIZE, info, sizeof info)) return false;
  p->title_id = ctr_le64(h + MEDIA_ID);
  p->version = ctr_le16(info + (TITLE_VERSION - USED_ROM_SIZE));
  if (OrvCtrFacts *f = ctr_facts(r)) f->used_rom_size = ctr_le32(info);
  if (!ctr_title(r, p)) return false;
  if (p->kind != ORV_CTR_KIND_APPLICATION)
    return ctr_fail(r, ORV_CTR_EXTRACT_UNSUPPORTED, "a cartridge image holds only an application");
  for (int i = 0; i < PARTITIONS; i++)
    if (p->partitions[i].size != 0 && !check_partition(r, p, i)) return false;
  p->boot = p->partitions[0];
  return true;
}

// The bytes before partition 0 and every partition whole, then the boot
// NCCH's share.
static bool cci_space(CtrReader *r, const CtrPackage *p, uint64_t *bytes) {
  uint64_t ncch = 0;
  if (!ctr_ncch_space(r, p->boot, &ncch)) return false;
  *bytes = p->partitions[0].offset + ncch;
  for (const CtrSpan &part : p->partitions) *bytes += part.size;
  return true;
}

// Every partition is read once by its copy, which checks its level 3 on the
// way; the boot partition once more by its extraction.
static uint64_t cci_rest(const CtrReader *, const CtrPackage *p) {
  uint64_t rest = p->boot.size;
  for (const CtrSpan &part : p->partitions) rest += part.size;
  return rest;
}

// A partition copied whole; the blocks of its RomFS's level 3, when it has
// one, are hashed as they pass and checked once it is copied, then levels 1
// and 2 of its hash tree.
static bool copy_partition(CtrReader *r, CtrSpan span, const char *stage, const char *name,
                           const CtrIvfc *tree) {
  char *path = orv_path_join(stage, name);
  bool romfs = tree->levels[2].level.size != 0;
  bool ok = romfs ? ctr_copy_blocks(r, span, path, &tree->levels[2]) : ctr_copy(r, span, path, nullptr);
  free(path);
  return ok && (!romfs || ctr_ivfc_levels(r, tree));
}

// The hashes of every partition after the application, in turn. They come
// before any copy in the order of checks, so once the application's copy
// has failed (`copied` false) a failure here is the one given, and without
// one the copy's failure is given back.
static bool verify_rest(CtrReader *r, const CtrPackage *p, CtrIvfc trees[PARTITIONS], bool copied) {
  CtrAside aside = {};
  if (!copied) aside = ctr_set_aside(r);
  bool ok = true;
  for (int i = 1; ok && i < PARTITIONS; i++)
    if (p->partitions[i].size != 0) ok = ctr_ncch_verify(r, p, p->partitions[i], &trees[i]);
  return copied ? ok : ctr_put_back(r, &aside);
}

// Every partition's hashes but those of its RomFS's hash levels come before
// its copy; level 3 is checked while the partition is copied, so that its
// largest part is read once, and levels 1 and 2, which follow it, after.
// The application is copied before the other partitions' hashes are
// checked: they lie after it, where the identity pass comes last, and
// checking them first would hold every copy back until that pass ended.
static bool cci_write(CtrReader *r, const CtrPackage *p, const char *stage) {
  CtrIvfc trees[PARTITIONS] = {};
  if (!ctr_ncch_verify(r, p, p->partitions[0], &trees[0])) return false;
  char *path = orv_path_join(stage, "ncsd.bin");
  bool ok = ctr_copy(r, CtrSpan{0, p->partitions[0].offset}, path, nullptr);
  free(path);
  char *folder = orv_path_join(stage, "partitions");
  ok = ok && ctr_directory(r, folder);
  free(folder);
  OrvCtrFacts *f = ctr_facts(r);
  for (int i = 0; i < PARTITIONS; i++) {
    if (p->partitions[i].size == 0) continue;
    char name[32];
    snprintf(name, sizeof name, "partitions/%d.%s", i, p->partition_types[i] & EXECUTABLE ? "cxi" : "cfa");
    ok = ok && copy_partition(r, p->partitions[i], stage, name, &trees[i]);
    if (i == 0 && !verify_rest(r, p, trees, ok)) return false;
    if (!ok) return false;
    if (f) f->partitions[i].verified = true;
  }
  return ctr_ncch_extract_staged(r, p, stage, "partitions/0.cxi");
}

const CtrFormat ctr_cci_format = {ORV_CTR_CCI, "CCI", cci_check, cci_rest, cci_space, cci_write};
