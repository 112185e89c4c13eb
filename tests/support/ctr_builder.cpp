// Test-package builder: lays out a CIA and its boot NCCH and computes every
// hash, so each loader test can start from a valid package and break one thing.
#include "ctr_builder.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "blz_encoder.h"

// The media unit in bytes: headers give offsets and sizes as multiples of it, and regions are
// padded to it.
static const size_t UNIT = 0x200;

// A plan that cannot be built is a mistake in the test itself, so the process stops instead of
// returning an error that a test might take for the loader's.
[[noreturn]] static void misuse(const char *what) {
  fprintf(stderr, "ctr_builder: %s\n", what);
  abort();
}

// Rounds up to a multiple of `to`, which must not be 0: with 0x200, 0x201 gives 0x400, while 0 and
// 0x200 stay as they are.
static size_t round_up(size_t value, size_t to) { return (value + to - 1) / to * to; }

// The put functions go through at(), so a write past the end throws instead of growing the image.
void put_le16(Bytes &b, size_t at, uint16_t v) {
  for (size_t i = 0; i < 2; i++) b.at(at + i) = (uint8_t)(v >> (8 * i));
}
void put_le32(Bytes &b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; i++) b.at(at + i) = (uint8_t)(v >> (8 * i));
}
void put_le64(Bytes &b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; i++) b.at(at + i) = (uint8_t)(v >> (8 * i));
}
// The big-endian writers, used for tickets and TMDs, put the highest byte first: for i = 0 the
// shift here is 8.
void put_be16(Bytes &b, size_t at, uint16_t v) {
  for (size_t i = 0; i < 2; i++) b.at(at + i) = (uint8_t)(v >> (8 * (1 - i)));
}
void put_be32(Bytes &b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; i++) b.at(at + i) = (uint8_t)(v >> (8 * (3 - i)));
}
void put_be64(Bytes &b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; i++) b.at(at + i) = (uint8_t)(v >> (8 * (7 - i)));
}

Bytes sha256_of(const uint8_t *data, size_t size) {
  Bytes digest(32);
  if (EVP_Digest(data, size, digest.data(), nullptr, EVP_sha256(), nullptr) != 1) misuse("SHA-256 failed");
  return digest;
}

// Hashes `size` bytes at `from` into the 32 bytes at `to`.
static void hash_into(Bytes &b, size_t from, size_t size, size_t to) {
  // The digest is complete before it is copied in, so source and target can share one image.
  if (from + size > b.size() || to + 32 > b.size()) misuse("hash range outside the image");
  Bytes digest = sha256_of(b.data() + from, size);
  memcpy(b.data() + to, digest.data(), 32);
}

static void put_bytes(Bytes &b, size_t at, const Bytes &data) {
  if (at + data.size() > b.size()) misuse("write outside the image");
  // An absent region has offset 0 and no data, so the calls for it write nothing over the header.
  if (!data.empty()) memcpy(b.data() + at, data.data(), data.size());
}

// Writes no terminator; the fields lie in zero-filled images, so the rest of a field reads as
// zeros.
static void put_text(Bytes &b, size_t at, const char *text) {
  put_bytes(b, at, Bytes(text, text + strlen(text)));
}

Bytes pattern_bytes(size_t size, uint8_t seed) {
  // Short runs that repeat with a drift: varied enough to catch misplaced
  // bytes, repetitive enough for the BLZ encoder to shrink.
  Bytes bytes(size);
  // With seed 1, byte 0 is 31 and so is byte 61, while byte 512 is 31 + 24 * 3 + 1 = 104. The
  // result depends on size and seed alone, so a test can make the expected bytes again.
  for (size_t i = 0; i < size; i++) bytes[i] = (uint8_t)(seed * 31 + (i % 61) * 3 + (i / 512));
  return bytes;
}

// Fills three words of a 16-byte group; build_ncch puts the stack size in the fourth word after
// text and the bss size in the one after data.
static void put_segment(Bytes &b, size_t at, const SegmentPlan &s) {
  put_le32(b, at, s.address);
  put_le32(b, at + 4, s.pages);
  put_le32(b, at + 8, s.bytes);
}

// Drops any remainder, so callers pass sizes and offsets already rounded to whole units.
static uint32_t units(size_t bytes) { return (uint32_t)(bytes / UNIT); }

// Puts the code first and the plan's files after it, each padded to a unit. Offsets in the header
// count from the end of that header, while the places in files count from the start of the ExeFS
// until build_ncch shifts them.
static Bytes build_exefs(const NcchPlan &plan, const Bytes &stored, std::vector<Place> *files) {
  std::vector<ExefsFile> entries;
  if (plan.code_entry) entries.push_back(ExefsFile{".code", stored});
  for (const ExefsFile &file : plan.files) entries.push_back(file);
  // Ten entries of 16 bytes end at 0xA0, and the tenth hash starts at 0x1E0 - 32 * 9 = 0xC0, so
  // the two tables do not meet.
  if (entries.size() > 10) misuse("more than ten ExeFS files");
  size_t size = UNIT;
  for (const ExefsFile &file : entries) size += round_up(file.data.size(), UNIT);
  Bytes exefs(size);
  size_t offset = 0;
  files->clear();
  for (size_t i = 0; i < entries.size(); i++) {
    const ExefsFile &file = entries[i];
    if (file.name.empty() || file.name.size() > 8) misuse("ExeFS names have 1 to 8 bytes");
    memcpy(exefs.data() + 16 * i, file.name.data(), file.name.size());
    put_le32(exefs, 16 * i + 8, (uint32_t)offset);
    put_le32(exefs, 16 * i + 12, (uint32_t)file.data.size());
    put_bytes(exefs, UNIT + offset, file.data);
    // Hashes run backwards from the end of the header, the first file's at 0x1E0 and the second's
    // at 0x1C0. They cover the file's own size without its padding.
    hash_into(exefs, UNIT + offset, file.data.size(), 0x1E0 - 32 * i);
    files->push_back(Place{UNIT + offset, file.data.size()});
    offset += round_up(file.data.size(), UNIT);
  }
  return exefs;
}

// A nonzero value in the plan wins, even one that does not fit. Otherwise an IVFC image is covered
// for 0x60 bytes plus the little-endian size at offset 8: a size of 0x20 gives 0x80, rounded up to
// one unit. The result is capped at the region's size.
static uint32_t romfs_hash_units(const NcchPlan &plan, size_t romfs_size) {
  if (plan.romfs_hash_units) return plan.romfs_hash_units;
  size_t covered = UNIT;
  const Bytes &r = plan.romfs;
  if (r.size() >= 0x0C && memcmp(r.data(), "IVFC", 4) == 0)
    covered = 0x60 + ((size_t)r[8] | (size_t)r[9] << 8 | (size_t)r[10] << 16 | (size_t)r[11] << 24);
  covered = round_up(covered, UNIT);
  return units(covered < romfs_size ? covered : romfs_size);
}

// Lays out the regions first, since the header needs their offsets, then fills the image and
// hashes it last. Offsets in the layout count from the start of this NCCH; a container shifts them
// with moved.
Bytes build_ncch(const NcchPlan &plan, uint64_t title_id, NcchLayout *layout) {
  NcchLayout at;
  // plan.compressed only sets the ExHeader flag, so a test can supply its own or broken compressed
  // code; plan.compress also runs the encoder.
  bool compressed = plan.compressed || plan.compress;
  Bytes stored = plan.code;
  if (plan.compress) {
    stored = blz_encode(plan.code, plan.compress_head);
    if (stored.empty()) misuse("code does not compress");
  }
  Bytes exefs;
  if (plan.exefs) exefs = build_exefs(plan, stored, &at.exefs_files);

  // Header and ExHeader take media units 0 to 4; the regions follow in order.
  size_t cursor = plan.exheader ? 0xA00 : UNIT;
  // Hands out consecutive unit-aligned places. An empty region takes no room and gets offset and
  // size 0, which is also what its header fields then say.
  auto place = [&cursor](const Bytes &data) {
    if (data.empty()) return Place{0, 0};
    Place p{cursor, round_up(data.size(), UNIT)};
    cursor += p.size;
    return p;
  };
  at.plain = place(plan.plain);
  at.logo = place(plan.logo);
  at.exefs = place(exefs);
  at.romfs = place(plan.romfs);
  at.ncch = Place{0, cursor};
  at.header = 0;
  // SIZE_MAX marks a missing ExHeader, as 0 would be a valid offset; moved and refresh_ncch_hashes
  // test for it.
  at.exheader = plan.exheader ? 0x200 : SIZE_MAX;

  Bytes b(cursor);
  Bytes signature = pattern_bytes(0x100, 0x51);
  put_bytes(b, 0, signature);
  memcpy(b.data() + 0x100, plan.magic, 4);
  put_le32(b, 0x104, units(cursor));
  put_le64(b, 0x108, title_id);
  put_text(b, 0x110, "00");
  put_le16(b, 0x112, 2);
  put_le64(b, 0x118, plan.program_id ? plan.program_id : title_id);
  put_text(b, 0x150, "CTR-P-TEST");
  // The size field says 0x400 although 0x800 bytes are reserved; the ExHeader hash covers the same
  // 0x400.
  if (plan.exheader) put_le32(b, 0x180, 0x400);
  b[0x18C] = plan.platform;
  b[0x18D] = plan.content_type;
  b[0x18E] = plan.unit_exponent;
  // Bit 0x02 is added whenever there is no RomFS, so the flag agrees with the empty region.
  b[0x18F] = (uint8_t)(plan.flags | (plan.romfs.empty() ? 0x02 : 0));
  const Place *regions[] = {&at.plain, &at.logo, &at.exefs, &at.romfs};
  for (size_t i = 0; i < 4; i++) {
    // The RomFS pair skips 8 bytes because the ExeFS hash size sits at 0x1A8: plain, logo and
    // ExeFS are at 0x190, 0x198 and 0x1A0, RomFS at 0x1B0.
    put_le32(b, 0x190 + 8 * i + (i >= 3 ? 8 : 0), units(regions[i]->offset));
    put_le32(b, 0x194 + 8 * i + (i >= 3 ? 8 : 0), units(regions[i]->size));
  }
  if (plan.exefs) put_le32(b, 0x1A8, plan.exefs_hash_units);
  if (!plan.romfs.empty()) put_le32(b, 0x1B8, romfs_hash_units(plan, at.romfs.size));

  if (plan.exheader) {
    put_text(b, 0x200, "ORVTEST");
    b[0x200 + 0x0D] = compressed ? 0x01 : 0x00;
    put_le16(b, 0x200 + 0x0E, plan.remaster_version);
    put_segment(b, 0x210, plan.text);
    put_le32(b, 0x21C, plan.stack);
    put_segment(b, 0x220, plan.ro);
    put_segment(b, 0x230, plan.data);
    put_le32(b, 0x23C, plan.bss);
    put_le64(b, 0x400, plan.exheader_program_id ? plan.exheader_program_id : title_id);
    put_bytes(b, 0x600, pattern_bytes(0x400, 0xAD));
  }

  put_bytes(b, at.plain.offset, plan.plain);
  put_bytes(b, at.logo.offset, plan.logo);
  put_bytes(b, at.exefs.offset, exefs);
  put_bytes(b, at.romfs.offset, plan.romfs);
  // Turns offsets within the ExeFS into offsets within the NCCH.
  for (Place &file : at.exefs_files) file.offset += at.exefs.offset;
  refresh_ncch_hashes(b, at);
  if (layout) *layout = at;
  return b;
}

// Takes the hashed sizes from the image, not from a plan, so a test can change a field and then
// make the hashes agree with it. File hashes come first because the ExeFS header that holds them
// is hashed next. File, ExeFS and RomFS ranges that do not fit their region are skipped, which
// lets deliberately bad sizes through without an abort.
void refresh_ncch_hashes(Bytes &b, const NcchLayout &at) {
  size_t h = at.header;
  size_t exefs = at.exefs.offset;
  for (size_t i = 0; i < 10 && at.exefs.size >= UNIT; i++) {
    size_t entry = exefs + 16 * i;
    // An entry whose name starts with a zero byte is an unused slot.
    if (b[entry] == 0) continue;
    // Held in 64 bits so that the sum below cannot wrap for extreme 32-bit values.
    uint64_t offset = ctr_le32(&b[entry + 8]);
    uint64_t size = ctr_le32(&b[entry + 12]);
    if (UNIT + offset + size <= at.exefs.size)
      hash_into(b, exefs + UNIT + offset, size, exefs + 0x1E0 - 32 * i);
  }
  uint64_t exefs_hashed = (uint64_t)ctr_le32(&b[h + 0x1A8]) * UNIT;
  if (exefs_hashed != 0 && exefs_hashed <= at.exefs.size) hash_into(b, exefs, exefs_hashed, h + 0x1C0);
  uint64_t romfs_hashed = (uint64_t)ctr_le32(&b[h + 0x1B8]) * UNIT;
  if (romfs_hashed != 0 && romfs_hashed <= at.romfs.size)
    hash_into(b, at.romfs.offset, romfs_hashed, h + 0x1E0);
  if (at.logo.size != 0) hash_into(b, at.logo.offset, at.logo.size, h + 0x130);
  if (at.exheader != SIZE_MAX) hash_into(b, at.exheader, 0x400, h + 0x160);
}

// Content with a RomFS alone: without an ExHeader, the regions start directly after the header at
// 0x200.
NcchPlan data_ncch(const Bytes &romfs) {
  NcchPlan plan;
  plan.content_type = 0x01;
  plan.exheader = false;
  plan.exefs = false;
  plan.romfs = romfs;
  return plan;
}

// Adds an ExeFS without a .code entry, and only when there are files to put in it.
NcchPlan dlc_ncch(const Bytes &romfs, const std::vector<ExefsFile> &files) {
  NcchPlan plan = data_ncch(romfs);
  plan.exefs = !files.empty();
  plan.code_entry = false;
  plan.files = files;
  return plan;
}

// Works on its own copy. Absent regions keep offset 0 and a missing ExHeader keeps SIZE_MAX, so
// the markers survive the shift.
NcchLayout moved(NcchLayout n, size_t by) {
  n.ncch.offset += by;
  n.header += by;
  if (n.exheader != SIZE_MAX) n.exheader += by;
  for (Place *p : {&n.plain, &n.logo, &n.exefs, &n.romfs})
    if (p->size) p->offset += by;
  for (Place &p : n.exefs_files) p.offset += by;
  return n;
}

// Builds each partition on its own, then places them in index order, whatever their order in the
// plan. Partition 0 comes from plan.ncch and uses the media id as its program id.
Bytes build_cci(const CciPlan &plan, CciLayout *layout) {
  CciLayout at{};
  std::vector<Bytes> ncch(8);
  std::vector<uint64_t> ids(8, 0);
  ncch[0] = build_ncch(plan.ncch, plan.media_id, &at.ncch[0]);
  ids[0] = plan.media_id;
  for (const CciPartitionPlan &p : plan.partitions) {
    // A built NCCH has at least its header, so a non-empty slot means the index is already taken.
    if (p.index < 1 || p.index > 7 || !ncch[p.index].empty()) misuse("partitions are 1 to 7, each once");
    ncch[p.index] = build_ncch(p.ncch, p.program_id, &at.ncch[p.index]);
    ids[p.index] = p.program_id;
  }
  size_t cursor = plan.header_units * UNIT;
  for (int i = 0; i < 8; i++) {
    if (ncch[i].empty()) continue;
    at.partitions[i] = Place{cursor, ncch[i].size()};
    at.ncch[i] = moved(at.ncch[i], cursor);
    cursor += ncch[i].size();
  }
  Bytes b(cursor + plan.trailing.size());
  // Without a value in the plan, the size is the smallest power of two in units that holds the
  // image: 0x4A00 bytes are 37 units, so 64 is stored.
  uint32_t image_units = plan.image_units;
  if (image_units == 0)
    for (image_units = 1; (uint64_t)image_units * UNIT < b.size();) image_units *= 2;
  put_bytes(b, 0, pattern_bytes(0x100, 0x5D));
  put_text(b, 0x100, "NCSD");
  put_le32(b, 0x104, image_units);
  put_le64(b, 0x108, plan.media_id);
  for (int i = 0; i < 8; i++) {
    put_le32(b, 0x120 + 8 * i, units(at.partitions[i].offset));
    put_le32(b, 0x124 + 8 * i, units(at.partitions[i].size));
    put_le64(b, 0x190 + 8 * i, ids[i]);
  }
  // Card flags as cards carry them; byte 6, the media-unit exponent, is 0.
  const uint8_t flags[8] = {0, 0, 0, 2, 1, 1, 0, 0};
  memcpy(b.data() + 0x188, flags, 8);
  // With few header units and little data the image may end before these fields; they are then
  // left out. The value at 0x300 is the end of the last partition, without the trailing bytes.
  if (b.size() >= 0x312) {
    put_le32(b, 0x300, (uint32_t)cursor);
    put_le16(b, 0x310, plan.title_version);
  }
  for (int i = 0; i < 8; i++) put_bytes(b, at.partitions[i].offset, ncch[i]);
  put_bytes(b, cursor, plan.trailing);
  if (layout) *layout = at;
  return b;
}

static const size_t body_offsets[] = {0x240, 0x140, 0x40, 0x240, 0x140, 0x40};

// The signature type decides how long the signature block is, and so where the body starts:
// 0x10004 selects entry 4, 0x140. Other types abort, since the table has no entry for them.
static size_t body_offset(uint32_t signature) {
  if (signature < 0x00010000 || signature > 0x00010005) misuse("unknown signature type");
  return body_offsets[signature - 0x00010000];
}

static size_t align64(size_t value) { return round_up(value, 64); }

// Returns the ticket and stores in body_at where its body begins, relative to the ticket. A zero
// ticket_title_id means the package's own title id.
static Bytes build_ticket(const CiaPlan &plan, size_t *body_at) {
  size_t body = body_offset(plan.ticket_signature);
  Bytes t(body + 0x164 + plan.rights_size);
  put_be32(t, 0, plan.ticket_signature);
  put_bytes(t, 4, pattern_bytes(body - 4, 0x71));
  put_text(t, body, "Root-CA00000003-XS0000000c");
  t[body + 0x7C] = 1;
  put_be64(t, body + 0x9C, plan.ticket_title_id ? plan.ticket_title_id : plan.title_id);
  // The content index as real tickets carry it; only its size field is read.
  if (plan.rights_size >= 8) {
    put_be16(t, body + 0x164, 1);
    put_be16(t, body + 0x166, 0x14);
    put_be32(t, body + 0x168, plan.rights_size);
  }
  *body_at = body;
  return t;
}

// Builds contents, ticket and TMD separately, because their sizes decide the layout, then copies
// them into one image and hashes it. The header fields come from the plan unchecked, so a test can
// make them disagree with the layout.
Bytes build_cia(const CiaPlan &plan, CiaLayout *layout) {
  CiaLayout at;
  std::vector<Bytes> data;
  for (const ContentPlan &c : plan.contents) {
    if (c.ncch) {
      data.push_back(build_ncch(plan.ncch, plan.title_id, &at.ncch));
      at.has_ncch = true;
    } else {
      data.push_back(c.data);
    }
  }
  // With several NCCH contents the last one counts, matching at.ncch, which each build overwrites.
  size_t ncch_content = 0;
  for (size_t j = 0; j < plan.contents.size(); j++)
    if (plan.contents[j].ncch) ncch_content = j;

  size_t ticket_body = 0;
  Bytes ticket = build_ticket(plan, &ticket_body);

  size_t tmd_body = body_offset(plan.tmd_signature);
  size_t chunks = plan.contents.size();
  // The chunk records follow 64 info records of 36 bytes: 0xC4 + 0x900 = 0x9C4. Each takes 48
  // bytes.
  Bytes tmd(tmd_body + 0x9C4 + 48 * chunks + plan.tmd_padding);
  put_be32(tmd, 0, plan.tmd_signature);
  put_bytes(tmd, 4, pattern_bytes(tmd_body - 4, 0x72));
  put_text(tmd, tmd_body, "Root-CA00000003-CP0000000b");
  tmd[tmd_body + 0x40] = 1;
  put_be64(tmd, tmd_body + 0x4C, plan.title_id);
  put_be32(tmd, tmd_body + 0x54, 0x40);
  put_be16(tmd, tmd_body + 0x9C, plan.title_version);
  put_be16(tmd, tmd_body + 0x9E, (uint16_t)chunks);
  put_be16(tmd, tmd_body + 0xA0, plan.boot_index);
  std::vector<InfoPlan> infos = plan.infos;
  // By default one record covers every content; the other 63 stay zero and count as unused.
  if (infos.empty()) infos.push_back(InfoPlan{0, (uint16_t)chunks});
  if (infos.size() > 64) misuse("more than 64 content-info records");
  for (size_t i = 0; i < infos.size(); i++) {
    put_be16(tmd, tmd_body + 0xC4 + 36 * i, infos[i].first);
    put_be16(tmd, tmd_body + 0xC4 + 36 * i + 2, infos[i].count);
  }
  for (size_t j = 0; j < chunks; j++) {
    const ContentPlan &c = plan.contents[j];
    size_t record = tmd_body + 0x9C4 + 48 * j;
    put_be32(tmd, record, c.id);
    put_be16(tmd, record + 4, c.index);
    put_be16(tmd, record + 6, c.type);
    put_be64(tmd, record + 8, data[j].size());
  }
  put_bytes(tmd, tmd_body + 0x9C4 + 48 * chunks, pattern_bytes(plan.tmd_padding, 0x73));

  // The first section starts at 0x2040 whatever plan.header_size says; the later ones are each
  // aligned to 64 bytes.
  at.cert = Place{0x2040, plan.cert.size()};
  at.ticket = Place{align64(at.cert.offset + at.cert.size), ticket.size()};
  at.tmd = Place{align64(at.ticket.offset + at.ticket.size), tmd.size()};
  at.ticket_body = at.ticket.offset + ticket_body;
  at.tmd_body = at.tmd.offset + tmd_body;
  // A content that is not present keeps its TMD record and size but adds no bytes to the file.
  size_t content_size = 0;
  for (size_t j = 0; j < chunks; j++)
    if (plan.contents[j].present) content_size += data[j].size();
  at.content = Place{align64(at.tmd.offset + at.tmd.size), content_size};
  size_t end = at.content.offset + content_size;
  if (!plan.meta.empty()) {
    at.meta = Place{align64(end), plan.meta.size()};
    end = at.meta.offset + at.meta.size;
  } else {
    at.meta = Place{0, 0};
  }

  Bytes b(end + plan.trailing.size());
  put_le32(b, 0, plan.header_size);
  put_le16(b, 4, plan.type);
  put_le16(b, 6, plan.version);
  put_le32(b, 0x08, (uint32_t)at.cert.size);
  put_le32(b, 0x0C, (uint32_t)at.ticket.size);
  put_le32(b, 0x10, (uint32_t)at.tmd.size);
  put_le32(b, 0x14, (uint32_t)at.meta.size);
  put_le64(b, 0x18, content_size);
  put_bytes(b, at.cert.offset, plan.cert);
  put_bytes(b, at.ticket.offset, ticket);
  put_bytes(b, at.tmd.offset, tmd);
  size_t offset = at.content.offset;
  for (size_t j = 0; j < chunks; j++) {
    if (!plan.contents[j].present) {
      // The placeholder keeps at.contents in step with the chunk records, and its SIZE_MAX offset
      // tells refresh_hashes to leave that content out.
      at.contents.push_back(Place{SIZE_MAX, data[j].size()});
      continue;
    }
    uint16_t index = plan.contents[j].index;
    // The bitmap counts from the highest bit: index 0 sets 0x80, and index 9 sets 0x40 in its
    // byte.
    b[at.bitmap(index)] |= (uint8_t)(0x80 >> (index & 7));
    put_bytes(b, offset, data[j]);
    at.contents.push_back(Place{offset, data[j].size()});
    offset += data[j].size();
  }
  put_bytes(b, at.meta.offset, plan.meta);
  put_bytes(b, end, plan.trailing);

  if (at.has_ncch) {
    // An NCCH left out of the file has no place to point at, so the layout reports none.
    size_t base = at.contents[ncch_content].offset;
    if (base == SIZE_MAX)
      at.has_ncch = false;
    else
      at.ncch = moved(at.ncch, base);
  }
  // build_ncch has already hashed the inside of the NCCH, so only the outer levels are left to do.
  refresh_hashes(b, at, Refresh::contents);
  if (layout) *layout = at;
  return b;
}

// Goes from the inside out, as each level covers the hashes of the one below: NCCH, contents into
// chunk records, chunk records into info records, info records into the TMD header. `from` names
// the innermost level redone, so a test can break a hash below it and keep the rest consistent.
void refresh_hashes(Bytes &b, const CiaLayout &at, Refresh from) {
  if (from == Refresh::ncch && at.has_ncch) refresh_ncch_hashes(b, at.ncch);
  if (from != Refresh::tmd)
    for (size_t j = 0; j < at.contents.size(); j++)
      if (at.contents[j].offset != SIZE_MAX)
        hash_into(b, at.contents[j].offset, at.contents[j].size, at.chunk(j) + 0x10);
  size_t tmd_end = at.tmd.offset + at.tmd.size;
  for (size_t i = 0; i < 64; i++) {
    size_t first = ctr_be16(&b[at.info(i)]);
    // Empty records are skipped, and so are those reaching past the TMD, so a test may plan
    // impossible ranges.
    size_t count = ctr_be16(&b[at.info(i) + 2]);
    if (count != 0 && at.chunk(first + count) <= tmd_end)
      hash_into(b, at.chunk(first), 48 * count, at.info(i) + 4);
  }
  // Covers all 64 records, used or not, and must come last because the loop above writes into
  // them.
  hash_into(b, at.info(0), 36 * 64, at.tmd_body + 0xA4);
}

// The reader borrows both the file and the error buffer, so this object must outlive its use. If
// opening or seeking fails, reader.input and reader.size are left as they were.
InputFile::InputFile(const std::string &path) {
  reader.error = error;
  reader.error_size = sizeof error;
  file = fopen(path.c_str(), "rb");
  if (!file || fseeko(file, 0, SEEK_END) != 0) return;
  off_t size = ftello(file);
  reader.input = file;
  reader.size = size < 0 ? 0 : (uint64_t)size;
}

InputFile::~InputFile() {
  if (file) fclose(file);
}

bool write_package(const std::string &path, const Bytes &bytes) {
  FILE *out = fopen(path.c_str(), "wb");
  if (!out) return false;
  bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // fclose is called first so that the file is closed even after a short write; its result counts
  // because buffered data may fail only then.
  return fclose(out) == 0 && ok;
}
