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
    f->ticket_title_id = ticket_title;
    f->boot_index = ctr_be16(m + body + 0xA0);
  }
  ctr_title_facts(r, cia);
  if (cia->title_id != ticket_title)
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "ticket/TMD title ID mismatch");
  if (!ctr_title(r, cia)) return false;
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

// The contents in TMD order, each checked against its chunk hash as it is
// copied; small ones are filled and checked on the workers, so that many of
// them (a DLC's) do not wait on one thread for each other. Every copy is
// whole and checked on return: a DLC's are read again at once.
static bool copy_contents(CtrReader *r, const CtrPackage *cia, const char *stage) {
  const uint8_t *body = cia->metadata + cia->body;
  uint64_t offset = align64(end_of(cia->tmd));
  bool ok = true;
  for (size_t j = 0; ok && j < cia->chunks; j++) {
    const uint8_t *chunk = body + CHUNK_RECORDS + CHUNK_SIZE * j;
    if (!bit(cia->header + BITMAP, ctr_be16(chunk + 4))) continue;
    uint64_t size = ctr_be64(chunk + 8);
    // Named by content ID, which the load proved unique.
    char *name = orv_format("contents/%08x.app", (unsigned)ctr_be32(chunk));
    char *path = orv_path_join(stage, name);
    ok = ctr_copy(r, CtrSpan{offset, size}, path, chunk + 0x10);
    free(path);
    free(name);
    // Without workers each copy is checked once it returns.
    if (ok && !r->outputs)
      if (OrvCtrFacts *f = ctr_facts(r)) f->contents[j].verified = true;
    offset += size;
  }
  if (!r->outputs) return ok;
  ok = ctr_outputs_drain(r, r->outputs) && ok;
  OrvCtrFacts *f = ctr_facts(r);
  for (size_t j = 0; ok && f && j < cia->chunks; j++) f->contents[j].verified = f->contents[j].stored;
  return ok;
}

bool ctr_cia_contents(CtrReader *r, const CtrPackage *cia, const char *stage) {
  char *folder = orv_path_join(stage, "contents");
  bool ok = ctr_directory(r, folder);
  free(folder);
  if (!ok || !copy_contents(r, cia, stage)) return false;
  char *path = orv_path_join(stage, "cia-header.bin");
  ok = ctr_write(r, path, cia->header, HEADER_SIZE);
  free(path);
  return ok && copy_section(r, cia->cert, stage, "certificates.bin") &&
         copy_section(r, cia->ticket, stage, "ticket.bin") && copy_section(r, cia->tmd, stage, "tmd.bin") &&
         copy_section(r, cia->meta, stage, "metadata.bin");
}

// What is left to read once the container is known: every stored content,
// and the boot content once more; for DLC every content twice more, for its
// RomFS's hash tree and for its files.
static uint64_t cia_rest(const CtrReader *r, const CtrPackage *cia) {
  const OrvCtrFacts *f = ctr_facts(r);
  uint64_t stored = 0;
  for (size_t i = 0; f && i < f->content_count; i++)
    if (f->contents[i].stored) stored += f->contents[i].size;
  return stored + (cia->kind == ORV_CTR_KIND_DLC ? 2 * stored : cia->boot.size);
}

// Every stored content (together the content section, which the check held
// to the TMD) and the raw sections, then the boot NCCH's share; for DLC the
// RomFS trees and content 0's ExeFS, which lie inside the contents, and the
// manifest's list of contents.
static bool cia_space(CtrReader *r, const CtrPackage *cia, uint64_t *bytes) {
  uint64_t contents = ctr_le64(cia->header + 0x18);
  uint64_t own = 0;
  if (cia->kind == ORV_CTR_KIND_DLC)
    own = contents + 5 * (uint64_t)cia->chunks;
  else if (!ctr_ncch_space(r, cia->boot, &own))
    return false;
  *bytes = HEADER_SIZE + cia->cert.size + cia->ticket.size + cia->tmd.size + contents + cia->meta.size + own;
  return true;
}

// One DLC content from its checked copy in the stage. The copy is this run's
// own output: no pass over the input guards it. A content of at most one
// block (most are) is read whole into `memory` first, so that its checks and
// its files cost no further reads.
static bool dlc_staged(CtrReader *r, const CtrPackage *cia, const char *copy_name, uint64_t size,
                       uint8_t *memory, bool first, const char *exefs, const char *romfs) {
  FILE *copy = orv_fopen(copy_name, "rb");
  if (!copy) return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot copy archive section");
  FILE *input = r->input;
  r->input = copy;
  r->staged_input = true;
  bool ok = true;
  if (memory && size <= CTR_BLOCK) {
    if (orv_read_at(copy, 0, memory, (size_t)size) != 0)
      ok = ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot read %s input", r->input_name);
    r->memory = memory;
    r->memory_size = size;
  }
  ok = ok && ctr_dlc_content(r, cia, CtrSpan{0, size}, first, first ? exefs : nullptr, romfs);
  // The workers may still be reading the copy.
  ok = ctr_outputs_drain(r, r->outputs) && ok;
  r->memory = nullptr;
  r->memory_size = 0;
  r->input = input;
  r->staged_input = false;
  fclose(copy);
  return ok;
}

// Each present DLC content, in TMD order, from its checked copy in the stage
// (an inspection, which stages nothing, reads the input): its RomFS tree into
// "romfs/<index>", content 0's ExeFS files into "exefs".
static bool dlc_contents(CtrReader *r, const CtrPackage *cia, const char *stage) {
  const uint8_t *body = cia->metadata + cia->body;
  char *exefs = orv_path_join(stage, "exefs");
  uint64_t offset = align64(end_of(cia->tmd));
  // Without it every content is read from its copy by parts.
  uint8_t *memory = ctr_inspecting(r) ? nullptr : (uint8_t *)ctr_alloc(r, CTR_BLOCK, false);
  bool ok = true;
  for (size_t j = 0; ok && j < cia->chunks; j++) {
    const uint8_t *chunk = body + CHUNK_RECORDS + CHUNK_SIZE * j;
    uint16_t index = ctr_be16(chunk + 4);
    if (!bit(cia->header + BITMAP, index)) continue;
    uint64_t size = ctr_be64(chunk + 8);
    char *romfs = orv_format("%s/romfs/%04x", stage, (unsigned)index);
    bool first = index == 0;
    if (ctr_inspecting(r)) {
      ok = ctr_dlc_content(r, cia, CtrSpan{offset, size}, first, first ? exefs : nullptr, romfs);
    } else {
      char *name = orv_format("%s/contents/%08x.app", stage, (unsigned)ctr_be32(chunk));
      ok = dlc_staged(r, cia, name, size, memory, first, exefs, romfs);
      free(name);
    }
    free(romfs);
    offset += size;
  }
  free(memory);
  free(exefs);
  return ok;
}

// The present content indexes, ascending, as the manifest lists them.
static char *present_list(const CtrPackage *cia) {
  size_t count = 0;
  for (uint32_t index = 0; index < 65536; index++)
    if (bit(cia->header + BITMAP, (uint16_t)index)) count++;
  char *text = (char *)orv_alloc(5 * count + 1);
  size_t at = 0;
  for (uint32_t index = 0; index < 65536; index++)
    if (bit(cia->header + BITMAP, (uint16_t)index))
      at += snprintf(text + at, 6, at ? ",%04x" : "%04x", index);
  text[at] = '\0';
  return text;
}

// DLC holds no code: after the contents, content 0's ExeFS files and
// every content's RomFS tree, then the manifest.
static bool dlc_write(CtrReader *r, const CtrPackage *cia, const char *stage) {
  char *exefs = orv_path_join(stage, "exefs");
  char *romfs = orv_path_join(stage, "romfs");
  bool ok = ctr_directory(r, exefs) && ctr_directory(r, romfs);
  free(exefs);
  free(romfs);
  if (!ok) return false;
  // Nothing below the input's end is read from it again, the sections'
  // copies on the workers included.
  if (!ctr_outputs_drain(r, r->outputs)) return false;
  if (!ctr_inspecting(r)) ctr_rehash_ahead(r, r->size);
  if (!dlc_contents(r, cia, stage)) return false;
  char *contents = present_list(cia);
  ok = ctr_manifest_write_data(r, cia, stage, contents);
  free(contents);
  return ok;
}

// Once every content is copied and checked, the title is extracted from the
// copies, while the final pass runs beside. One set of workers fills the
// copies and, for DLC, the files of every content's RomFS; an inspection
// creates nothing to fill.
static bool cia_write(CtrReader *r, const CtrPackage *cia, const char *stage) {
  r->outputs = ctr_inspecting(r) ? nullptr : ctr_outputs_begin(r);
  bool dlc = cia->kind == ORV_CTR_KIND_DLC;
  bool ok = ctr_cia_contents(r, cia, stage) && (!dlc || dlc_write(r, cia, stage));
  CtrOutputs *outputs = r->outputs;
  r->outputs = nullptr;
  ok = ctr_outputs_end(r, outputs) && ok;
  if (!ok || dlc) return ok;
  char name[32];
  snprintf(name, sizeof name, "contents/%08x.app", (unsigned)cia->boot_id);
  return ctr_ncch_extract_staged(r, cia, stage, name);
}

const CtrFormat ctr_cia_format = {ORV_CTR_CIA, "CIA", ctr_cia_check, cia_rest, cia_space, cia_write};
