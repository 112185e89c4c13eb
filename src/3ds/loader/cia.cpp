// The CIA container: archive header, section layout, ticket, TMD with its
// two-level hash tree, content table and bitmap; then the container-level files.
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "internal.h"

static const uint32_t HEADER_SIZE = 0x2020;
static const uint64_t INPUT_LIMIT = 0x100000000;
static const uint64_t SECTION_LIMIT = 0x1000000;
static const uint32_t SIGNATURE_FIRST = 0x00010000;
static const uint32_t SIGNATURE_LAST = 0x00010005;
static const size_t BITMAP = 0x20;
static const size_t BITMAP_SIZE = 0x2000;
static const size_t INFO_RECORDS = 0xC4;
static const size_t INFO_SIZE = 36;
static const size_t INFO_COUNT = 64;
static const size_t CHUNK_RECORDS = 0x9C4;
static const size_t CHUNK_SIZE = 48;

// Body offsets by signature type - 0x00010000; the ECDSA bodies start at 0x40.
static const uint32_t body_offsets[] = {0x240, 0x140, 0x40, 0x240, 0x140, 0x40};

static uint64_t align64(uint64_t value) { return (value + 63) & ~(uint64_t)63; }

static uint64_t end_of(CtrSpan span) { return span.offset + span.size; }

static bool bounded(CtrReader *r, CtrSpan span) {
  if (!ctr_fits(r->size, span.offset, span.size))
    return ctr_range_fail(r, "CIA section exceeds input size", span.offset, span.size);
  return true;
}

static bool body_offset(uint32_t type, uint32_t *offset) {
  if (type < SIGNATURE_FIRST || type > SIGNATURE_LAST) return false;
  *offset = body_offsets[type - SIGNATURE_FIRST];
  return true;
}

static bool bit(const uint8_t *bitmap, uint16_t index) {
  return (bitmap[index >> 3] & (0x80 >> (index & 7))) != 0;
}
static void set_bit(uint8_t *bitmap, uint16_t index) { bitmap[index >> 3] |= (uint8_t)(0x80 >> (index & 7)); }

static int compare_ids(const void *a, const void *b) {
  uint32_t x = *(const uint32_t *)a;
  uint32_t y = *(const uint32_t *)b;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Working marks of one load, fixed-size over the whole 16-bit range so that
// no check's memory depends on what the archive claims.
struct Marks {
  uint8_t covered[65536];
  uint8_t indices[BITMAP_SIZE];
  uint8_t present[BITMAP_SIZE];
};

// The header, the section layout, the ticket and the TMD signature headers.
static bool load_sections(CtrReader *r, CtrPackage *cia, CtrSpan *content) {
  if (r->size > INPUT_LIMIT) return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "CIA exceeds 4 GiB input limit");
  cia->header = (uint8_t *)ctr_alloc(r, HEADER_SIZE, false);
  if (!cia->header) return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "out of memory");
  const uint8_t *h = cia->header;
  if (!ctr_read(r, CtrSpan{0, r->size}, 0, cia->header, HEADER_SIZE)) return false;
  if (OrvCtrFacts *f = ctr_facts(r)) {
    f->header_size = ctr_le32(h);
    f->cia_type = ctr_le16(h + 4);
    f->cia_version = ctr_le16(h + 6);
    f->cert_size = ctr_le32(h + 0x08);
    f->ticket_size = ctr_le32(h + 0x0C);
    f->tmd_size = ctr_le32(h + 0x10);
    f->meta_size = ctr_le32(h + 0x14);
    f->content_size = ctr_le64(h + 0x18);
    f->have |= ORV_FACT_CIA;
  }
  if (ctr_le32(h) != HEADER_SIZE || ctr_le16(h + 4) != 0 || ctr_le16(h + 6) != 0)
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "unsupported CIA header/type/version");

  cia->cert = CtrSpan{align64(HEADER_SIZE), ctr_le32(h + 0x08)};
  cia->ticket = CtrSpan{align64(end_of(cia->cert)), ctr_le32(h + 0x0C)};
  cia->tmd = CtrSpan{align64(end_of(cia->ticket)), ctr_le32(h + 0x10)};
  *content = CtrSpan{align64(end_of(cia->tmd)), ctr_le64(h + 0x18)};
  if (!bounded(r, cia->cert) || !bounded(r, cia->ticket) || !bounded(r, cia->tmd) || !bounded(r, *content))
    return false;
  // Placed only now: the content section is known to end inside the input.
  cia->meta = CtrSpan{align64(end_of(*content)), ctr_le32(h + 0x14)};
  if (cia->meta.size != 0) {
    if (!bounded(r, cia->meta)) return false;
    if (cia->meta.size < 1024) return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "invalid CIA metadata size");
  }
  if (cia->tmd.size > SECTION_LIMIT || cia->ticket.size > SECTION_LIMIT)
    return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "CIA metadata exceeds 16 MiB limit");

  uint8_t word[8];
  uint32_t ticket_body = 0;
  if (!ctr_read(r, cia->ticket, 0, word, 4)) return false;
  if (!body_offset(ctr_be32(word), &ticket_body) || cia->ticket.size < ticket_body + 0x164)
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "invalid ticket signature/body size");
  if (!ctr_read(r, cia->ticket, ticket_body + 0x9C, word, 8)) return false;
  uint64_t ticket_title = ctr_be64(word);
  if (!ctr_read(r, cia->ticket, ticket_body + 0x164, word, 8)) return false;
  uint32_t rights_size = ctr_be32(word + 4);
  if (rights_size < 8 || rights_size > cia->ticket.size - (ticket_body + 0x164))
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "invalid ticket content-index size");

  cia->metadata = (uint8_t *)ctr_alloc(r, cia->tmd.size ? cia->tmd.size : 1, false);
  if (!cia->metadata) return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "out of memory");
  const uint8_t *m = cia->metadata;
  if (!ctr_read(r, cia->tmd, 0, cia->metadata, cia->tmd.size)) return false;
  uint32_t body = 0;
  if (cia->tmd.size < 4 || !body_offset(ctr_be32(m), &body) || cia->tmd.size < body + CHUNK_RECORDS)
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "invalid TMD signature/body size");
  cia->body = body;

  cia->title_id = ctr_be64(m + body + 0x4C);
  cia->version = ctr_be16(m + body + 0x9C);
  cia->chunks = ctr_be16(m + body + 0x9E);
  if (OrvCtrFacts *f = ctr_facts(r)) {
    f->title_id = cia->title_id;
    f->ticket_title_id = ticket_title;
    f->title_version = cia->version;
    f->boot_index = ctr_be16(m + body + 0xA0);
    f->have |= ORV_FACT_TITLE;
  }
  if (cia->title_id != ticket_title)
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "ticket/TMD title ID mismatch");
  if (cia->title_id >> 32 != 0x00040000)
    return ctr_fail(r, ORV_CTR_EXTRACT_UNSUPPORTED,
                    "only application CIAs are supported; not updates/DLC/system titles");
  if (cia->chunks == 0 || CHUNK_SIZE * cia->chunks > cia->tmd.size - body - CHUNK_RECORDS)
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "invalid TMD content count");
  return true;
}

// The content-info records and the chunk ranges they cover.
static bool load_infos(CtrReader *r, const CtrPackage *cia, Marks *marks) {
  const uint8_t *body = cia->metadata + cia->body;
  uint8_t digest[32];
  if (!ctr_sha256(r, body + INFO_RECORDS, INFO_SIZE * INFO_COUNT, digest)) return false;
  if (!ctr_same_digest(digest, body + 0xA4))
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "TMD content-info SHA-256 mismatch");
  for (size_t i = 0; i < INFO_COUNT; i++) {
    const uint8_t *info = body + INFO_RECORDS + INFO_SIZE * i;
    size_t first = ctr_be16(info);
    size_t count = ctr_be16(info + 2);
    if (count == 0) continue;
    if (first >= cia->chunks || count > cia->chunks - first)
      return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "TMD content-info range exceeds chunk table");
    for (size_t position = first; position < first + count; position++) {
      if (marks->covered[position])
        return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "overlapping TMD content-info ranges");
      marks->covered[position] = 1;
    }
    if (!ctr_sha256(r, body + CHUNK_RECORDS + CHUNK_SIZE * first, CHUNK_SIZE * count, digest)) return false;
    if (!ctr_same_digest(digest, info + 4))
      return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "TMD chunk-table SHA-256 mismatch");
  }
  return true;
}

// The chunk records against the bitmap and the content section.
static bool load_chunks(CtrReader *r, CtrPackage *cia, CtrSpan content, Marks *marks, uint32_t *ids,
                        uint64_t *at, bool *have_boot) {
  const uint8_t *body = cia->metadata + cia->body;
  uint16_t boot_index = ctr_be16(body + 0xA0);
  OrvCtrFacts *f = ctr_facts(r);
  if (f) {
    f->contents = (OrvCtrContentFacts *)calloc(cia->chunks, sizeof *f->contents);
    if (!f->contents) return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "out of memory");
  }
  for (size_t j = 0; j < cia->chunks; j++) {
    const uint8_t *chunk = body + CHUNK_RECORDS + CHUNK_SIZE * j;
    ids[j] = ctr_be32(chunk);
    uint16_t index = ctr_be16(chunk + 4);
    if (f) {
      f->contents[j] = OrvCtrContentFacts{
          ids[j], index, ctr_be16(chunk + 6), ctr_be64(chunk + 8), bit(cia->header + BITMAP, index), false};
      f->content_count = j + 1;
    }
    if (!marks->covered[j] || bit(marks->indices, index))
      return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "uncovered or duplicate TMD content index");
    set_bit(marks->indices, index);
    if (!bit(cia->header + BITMAP, index)) continue;
    set_bit(marks->present, index);
    uint64_t size = ctr_be64(chunk + 8);
    if (size == 0 || size > content.size - *at)
      return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "invalid CIA content length");
    if (ctr_be16(chunk + 6) & 0x0001)
      return ctr_fail(r, ORV_CTR_EXTRACT_UNSUPPORTED, "encrypted CIA content is not supported");
    if (index == boot_index) {
      cia->boot = CtrSpan{content.offset + *at, size};
      cia->boot_id = ids[j];
      *have_boot = true;
    }
    *at += size;
  }
  return true;
}

bool ctr_cia_check(CtrReader *r, CtrPackage *cia) {
  CtrSpan content{0, 0};
  if (!load_sections(r, cia, &content)) return false;
  Marks marks{};
  bool ok = load_infos(r, cia, &marks);
  uint32_t *ids = nullptr;
  if (ok) {
    ids = (uint32_t *)ctr_alloc(r, sizeof(uint32_t) * cia->chunks, false);
    if (!ids) ok = ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "out of memory");
  }
  uint64_t at = 0;
  bool have_boot = false;
  if (ok) ok = load_chunks(r, cia, content, &marks, ids, &at, &have_boot);
  if (ok) {
    // Sorting keeps the duplicate test linear in memory and n log n in time.
    qsort(ids, cia->chunks, sizeof(uint32_t), compare_ids);
    for (size_t j = 1; ok && j < cia->chunks; j++)
      if (ids[j] == ids[j - 1]) ok = ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "duplicate TMD content ID");
  }
  free(ids);
  if (ok &&
      (at != content.size || !have_boot || memcmp(marks.present, cia->header + BITMAP, BITMAP_SIZE) != 0))
    ok = ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "CIA bitmap/content sizes or boot content do not match TMD");
  return ok;
}

bool ctr_cia_load(CtrReader *r, CtrPackage *cia) {
  return ctr_cia_check(r, cia) && ctr_hash(r, CtrSpan{0, r->size}, cia->input_hash);
}

static bool copy_section(CtrReader *r, CtrSpan span, const char *stage, const char *name) {
  if (span.size == 0) return true;
  char *path = orv_path_join(stage, name);
  bool ok = ctr_copy(r, span, path, nullptr);
  free(path);
  return ok;
}

bool ctr_cia_contents(CtrReader *r, const CtrPackage *cia, const char *stage) {
  char *folder = orv_path_join(stage, "contents");
  bool ok = ctr_directory(r, folder);
  free(folder);
  if (!ok) return false;
  const uint8_t *body = cia->metadata + cia->body;
  uint64_t offset = align64(end_of(cia->tmd));
  for (size_t j = 0; j < cia->chunks; j++) {
    const uint8_t *chunk = body + CHUNK_RECORDS + CHUNK_SIZE * j;
    if (!bit(cia->header + BITMAP, ctr_be16(chunk + 4))) continue;
    uint64_t size = ctr_be64(chunk + 8);
    // Named by content ID, which the load proved unique.
    char *name = orv_format("contents/%08x.app", (unsigned)ctr_be32(chunk));
    char *path = orv_path_join(stage, name);
    ok = ctr_copy(r, CtrSpan{offset, size}, path, chunk + 0x10);
    free(path);
    free(name);
    if (!ok) return false;
    if (OrvCtrFacts *f = ctr_facts(r)) f->contents[j].verified = true;
    offset += size;
  }
  char *path = orv_path_join(stage, "cia-header.bin");
  ok = ctr_write(r, path, cia->header, HEADER_SIZE);
  free(path);
  return ok && copy_section(r, cia->cert, stage, "certificates.bin") &&
         copy_section(r, cia->ticket, stage, "ticket.bin") && copy_section(r, cia->tmd, stage, "tmd.bin") &&
         copy_section(r, cia->meta, stage, "metadata.bin");
}

// What is left to read once the container is known: every stored content and
// the boot content once more.
static uint64_t cia_rest(const CtrReader *r, const CtrPackage *cia) {
  const OrvCtrFacts *f = ctr_facts(r);
  uint64_t rest = cia->boot.size;
  for (size_t i = 0; f && i < f->content_count; i++)
    if (f->contents[i].stored) rest += f->contents[i].size;
  return rest;
}

// Every stored content (together the content section, which the check held
// to the TMD) and the raw sections, then the boot NCCH's share.
static bool cia_space(CtrReader *r, const CtrPackage *cia, uint64_t *bytes) {
  uint64_t ncch = 0;
  if (!ctr_ncch_space(r, cia->boot, &ncch)) return false;
  *bytes = HEADER_SIZE + cia->cert.size + cia->ticket.size + cia->tmd.size + ctr_le64(cia->header + 0x18) +
           cia->meta.size + ncch;
  return true;
}

// Once every content is copied and checked, the application is extracted
// from its copy, while the final pass runs beside.
static bool cia_write(CtrReader *r, const CtrPackage *cia, const char *stage) {
  if (!ctr_cia_contents(r, cia, stage)) return false;
  char name[32];
  snprintf(name, sizeof name, "contents/%08x.app", (unsigned)cia->boot_id);
  return ctr_ncch_extract_staged(r, cia, stage, name);
}

const CtrFormat ctr_cia_format = {ORV_CTR_CIA, "CIA", ctr_cia_check, cia_rest, cia_space, cia_write};
