// The test-package builder checked on its own: layout, alignment and the whole
// hash tree, read back with independent arithmetic rather than its own helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "blz_encoder.h"
#include "ctr_builder.h"
#include "ctr_loader.h"

namespace {

// SHA-256 of `size` bytes from `at`. Neither this nor `slice` checks bounds, so the range must lie
// inside `b`.
Bytes digest(const Bytes &b, size_t at, size_t size) { return sha256_of(b.data() + at, size); }
Bytes slice(const Bytes &b, size_t at, size_t size) { return Bytes(b.begin() + at, b.begin() + at + size); }

// Checks every hash of the package against the bytes it covers.
void expect_hash_tree(const Bytes &b, const CiaLayout &at, size_t chunks) {
  // The tree is checked from the top: this hash covers the whole info table, 64 entries of 36
  // bytes (0x900), which ends at 0x9C4, where the 48-byte content records begin.
  size_t body = at.tmd_body;
  EXPECT_EQ(slice(b, body + 0xA4, 32), digest(b, body + 0xC4, 0x900)) << "content-info table hash";
  for (size_t i = 0; i < 64; i++) {
    // An info entry holds the first record it covers, their count, then the hash of those records
    // taken together.
    size_t first = ctr_be16(&b[body + 0xC4 + 36 * i]);
    size_t count = ctr_be16(&b[body + 0xC6 + 36 * i]);
    if (count == 0) continue;
    EXPECT_EQ(slice(b, body + 0xC8 + 36 * i, 32), digest(b, body + 0x9C4 + 48 * first, 48 * count)) << i;
  }
  // Contents are stored without padding between them, so a running offset finds each one.
  uint64_t offset = at.content.offset;
  for (size_t j = 0; j < chunks; j++) {
    const uint8_t *record = &b[body + 0x9C4 + 48 * j];
    uint16_t index = ctr_be16(record + 4);
    // The bitmap counts from the high bit: index 3 is mask 0x10 of byte 0, index 7 is mask 0x01.
    // An absent content has a record but no bytes, so the offset must not move for it.
    if (!(b[0x20 + (index >> 3)] & (0x80 >> (index & 7)))) continue;
    uint64_t size = ctr_be64(record + 8);
    EXPECT_EQ(Bytes(record + 0x10, record + 0x30), digest(b, offset, size)) << "content " << j;
    offset += size;
  }
  // The present contents must add up to exactly the content size in the header.
  EXPECT_EQ(offset, at.content.offset + ctr_le64(&b[0x18]));
}

// Checks the hashes held in the NCCH at `ncch`: ExHeader, ExFS header region, each ExeFS file and,
// when there is one, the RomFS. Offsets and sizes in the header count units of 0x200 bytes.
void expect_ncch_hashes(const Bytes &b, size_t ncch) {
  const uint8_t *h = &b[ncch];
  EXPECT_EQ(Bytes(h + 0x160, h + 0x180), digest(b, ncch + 0x200, 0x400)) << "ExHeader hash";
  size_t exefs = ncch + 0x200 * (size_t)ctr_le32(h + 0x1A0);
  EXPECT_EQ(Bytes(h + 0x1C0, h + 0x1E0), digest(b, exefs, 0x200 * (size_t)ctr_le32(h + 0x1A8)));
  for (size_t i = 0; i < 10; i++) {
    // A slot whose name starts with a zero byte is unused.
    if (b[exefs + 16 * i] == 0) continue;
    size_t offset = ctr_le32(&b[exefs + 16 * i + 8]);
    size_t size = ctr_le32(&b[exefs + 16 * i + 12]);
    EXPECT_EQ(offset % 0x200, 0u);
    // File hashes run backwards from the end of the ExeFS header: file 0 at 0x1E0, file 1 at
    // 0x1C0, down to file 9 at 0xC0. File offsets count from the end of that 0x200-byte header.
    EXPECT_EQ(slice(b, exefs + 0x1E0 - 32 * i, 32), digest(b, exefs + 0x200 + offset, size)) << "ExeFS " << i;
  }
  if (ctr_le32(h + 0x1B4) != 0) {
    size_t romfs = ncch + 0x200 * (size_t)ctr_le32(h + 0x1B0);
    EXPECT_EQ(Bytes(h + 0x1E0, h + 0x200), digest(b, romfs, 0x200 * (size_t)ctr_le32(h + 0x1B8)));
  }
}

// Pins the package built from an untouched plan, mostly with literal numbers, so that a changed
// default shows up here.
TEST(Builder, DefaultPackageLayout) {
  CiaLayout at;
  Bytes b = build_cia(CiaPlan{}, &at);
  EXPECT_EQ(ctr_le32(&b[0]), 0x2020u);
  // The header's 0x2020 bytes rounded up to a multiple of 64.
  EXPECT_EQ(at.cert.offset, 0x2040u);
  // Each section starts at the first multiple of 64 after the one before.
  EXPECT_EQ(at.ticket.offset, (at.cert.offset + ctr_le32(&b[0x08]) + 63) / 64 * 64);
  EXPECT_EQ(at.tmd.offset, (at.ticket.offset + ctr_le32(&b[0x0C]) + 63) / 64 * 64);
  EXPECT_EQ(at.content.offset, (at.tmd.offset + ctr_le32(&b[0x10]) + 63) / 64 * 64);
  EXPECT_EQ(ctr_le32(&b[0x14]), 0u);
  EXPECT_EQ(b.size(), at.content.offset + ctr_le64(&b[0x18]));
  // Ticket and TMD: signature types, title IDs, application kind.
  EXPECT_EQ(ctr_be32(&b[at.ticket.offset]), 0x00010004u);
  EXPECT_EQ(at.ticket_body, at.ticket.offset + 0x140);
  EXPECT_EQ(ctr_be64(&b[at.ticket_body + 0x9C]), 0x0004000000ABC000u);
  // The word at 0x168 counts from 0x164, four bytes before itself, to the end of the ticket.
  EXPECT_EQ(ctr_be32(&b[at.ticket_body + 0x168]),
            at.ticket.offset + at.ticket.size - (at.ticket_body + 0x164));
  EXPECT_EQ(ctr_be64(&b[at.tmd_body + 0x4C]) >> 32, 0x00040000u);
  EXPECT_EQ(ctr_be16(&b[at.tmd_body + 0x9E]), 1u);
  // Signature part, body up to the records, and one 48-byte record: 0xB34 bytes.
  EXPECT_EQ(at.tmd.size, 0x140u + 0x9C4 + 48);
  // The only content is the boot NCCH, index 0, present in the bitmap.
  EXPECT_EQ(b[0x20], 0x80);
  // Fatal, so that a wrong bitmap stops at its first stray byte instead of reporting thousands.
  for (size_t i = 1; i < 0x2000; i++) ASSERT_EQ(b[0x20 + i], 0) << i;
  ASSERT_TRUE(at.has_ncch);
  EXPECT_EQ(at.ncch.ncch.offset, at.content.offset);
  expect_hash_tree(b, at, 1);
  expect_ncch_hashes(b, at.ncch.ncch.offset);
}

// Builds an NCCH with every optional region, then again without the RomFS, to see the header
// fields follow.
TEST(Builder, NcchLayoutInMediaUnits) {
  NcchPlan plan;
  plan.plain = pattern_bytes(0x300, 2);
  plan.logo = pattern_bytes(0x200, 3);
  Bytes romfs = pattern_bytes(0x1234, 4);
  memcpy(romfs.data(), "IVFC", 4);
  romfs[8] = 0x40;  // master hash size 0x240 bytes: 0x60 + 0x240 = 0x2A0 → two units
  romfs[9] = 0x02;
  romfs[10] = romfs[11] = 0;
  plan.romfs = romfs;
  NcchLayout at;
  Bytes b = build_ncch(plan, 0x0004000000012300, &at);
  const uint8_t *h = b.data();
  EXPECT_EQ(memcmp(h + 0x100, "NCCH", 4), 0);
  EXPECT_EQ(ctr_le32(h + 0x104) * 0x200u, b.size());
  EXPECT_EQ(ctr_le64(h + 0x118), 0x0004000000012300u);
  EXPECT_EQ(ctr_le64(&b[0x200 + 0x200]), 0x0004000000012300u) << "ExHeader program ID";
  EXPECT_EQ(h[0x18C], 1);
  EXPECT_EQ(h[0x18D], 0x02);
  EXPECT_EQ(h[0x18F], 0x04) << "RomFS present: no 0x02 flag";
  // Regions back to back from unit 5, each a whole number of units.
  uint32_t expected_units[4][2] = {{5, 2}, {7, 1}, {8, 0}, {0, 0}};
  // The ExeFS size comes from the layout, and the RomFS must start right behind it. Its 0x1234
  // bytes round up to 10 units.
  expected_units[2][1] = (uint32_t)(at.exefs.size / 0x200);
  expected_units[3][0] = 8 + expected_units[2][1];
  expected_units[3][1] = 10;
  const size_t fields[4] = {0x190, 0x198, 0x1A0, 0x1B0};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(ctr_le32(h + fields[i]), expected_units[i][0]) << i;
    EXPECT_EQ(ctr_le32(h + fields[i] + 4), expected_units[i][1]) << i;
  }
  EXPECT_EQ(ctr_le32(h + 0x1B8), 2u);
  EXPECT_EQ(slice(b, at.romfs.offset, romfs.size()), romfs);
  EXPECT_EQ(slice(b, at.plain.offset, 0x300), plan.plain);
  // ExeFS: .code first, then the icon, data where the layout says.
  ASSERT_EQ(at.exefs_files.size(), 2u);
  // Comparing all 8 bytes also checks that the name is padded with zeros.
  EXPECT_EQ(memcmp(&b[at.exefs.offset], ".code\0\0\0", 8), 0);
  EXPECT_EQ(memcmp(&b[at.exefs.offset + 16], "icon\0\0\0\0", 8), 0);
  EXPECT_EQ(slice(b, at.exefs_files[0].offset, 0x3000), plan.code);
  // The code's 0x3000 bytes are already a multiple of 0x200, so the icon follows without a gap.
  EXPECT_EQ(at.exefs_files[1].offset, at.exefs.offset + 0x200 + 0x3000);
  // Segments, stack and BSS as given.
  EXPECT_EQ(ctr_le32(&b[0x210]), 0x00100000u);
  EXPECT_EQ(ctr_le32(&b[0x21C]), 0x4000u);
  EXPECT_EQ(ctr_le32(&b[0x230]), 0x00102000u);
  EXPECT_EQ(ctr_le32(&b[0x23C]), 0x1000u);
  // This byte is 0 for code stored as it is and 1 for compressed code, as the next test shows.
  EXPECT_EQ(b[0x20D], 0);
  expect_ncch_hashes(b, 0);

  plan.romfs.clear();
  b = build_ncch(plan, 1, &at);
  EXPECT_EQ(b[0x18F], 0x06) << "no RomFS: flag 0x02";
  EXPECT_EQ(ctr_le32(&b[0x1B4]), 0u);
}

// Passes the stored code through the loader's own decoder, so builder and loader must agree on the
// format.
TEST(Builder, CompressedCodeExpandsToTheCode) {
  NcchPlan plan;
  plan.code = pattern_bytes(0x3000, 9);
  plan.compress = true;
  plan.compress_head = 0x100;
  NcchLayout at;
  Bytes b = build_ncch(plan, 1, &at);
  EXPECT_EQ(b[0x20D], 1);
  Bytes stored = slice(b, at.exefs_files[0].offset, at.exefs_files[0].size);
  EXPECT_LT(stored.size(), plan.code.size());
  EXPECT_EQ(stored, blz_encode(plan.code, 0x100));
  Bytes expanded(plan.code.size());
  ASSERT_TRUE(orv_ctr_blz(stored.data(), stored.size(), expanded.data(), expanded.size()));
  EXPECT_EQ(expanded, plan.code);
  expect_ncch_hashes(b, 0);
}

// Six rounds, one for each signature type, over a package with an absent content, an empty
// certificate chain, a meta section and trailing bytes.
TEST(Builder, ManyContentsSignaturesAndSections) {
  for (uint32_t type = 0x00010000; type <= 0x00010005; type++) {
    CiaPlan plan;
    plan.ticket_signature = type;
    // Runs opposite to the ticket's type, so each type is tried in both places and the two always
    // differ: 0x00010000 goes with 0x00010005.
    plan.tmd_signature = 0x00010005 - (type - 0x00010000);
    plan.cert.clear();
    plan.meta = pattern_bytes(1024, 5);
    plan.trailing = Bytes(100, 0xEE);
    plan.boot_index = 7;
    plan.contents = {{0x10, 3, 0, true, false, pattern_bytes(1000, 1)},
                     {0x11, 7, 0, true, true, {}},
                     {0x12, 9, 0, false, false, pattern_bytes(77, 2)},
                     {0x13, 0x1234, 0, true, false, pattern_bytes(1, 3)}};
    // Two info entries share the four records: the first covers record 0, the second records 1 to
    // 3.
    plan.infos = {{0, 1}, {1, 3}};
    CiaLayout at;
    Bytes b = build_cia(plan, &at);
    const size_t bodies[] = {0x240, 0x140, 0x40, 0x240, 0x140, 0x40};
    EXPECT_EQ(at.ticket_body - at.ticket.offset, bodies[type - 0x00010000]);
    EXPECT_EQ(at.tmd_body - at.tmd.offset, bodies[5 - (type - 0x00010000)]);
    EXPECT_EQ(at.ticket.offset, 0x2040u) << "empty certificate chain";
    EXPECT_EQ(ctr_be16(&b[at.tmd_body + 0xA0]), 7u);
    EXPECT_EQ(b[0x20], 0x10 | 0x01) << "indices 3 and 7";
    EXPECT_EQ(b[0x21], 0) << "index 9 absent";
    // Index 0x1234 falls in byte 0x246 of the bitmap, bit 4 from the top, so mask 0x08.
    EXPECT_EQ(b[0x20 + 0x1234 / 8], 0x80 >> (0x1234 & 7));
    // SIZE_MAX marks a content that is not in the file.
    EXPECT_EQ(at.contents[2].offset, SIZE_MAX);
    // The boot NCCH starts straight after 1000 bytes, with no rounding up to 64 between contents.
    EXPECT_EQ(at.contents[1].offset, at.content.offset + 1000);
    EXPECT_EQ(at.ncch.ncch.offset, at.contents[1].offset);
    // The absent content between these two takes no space.
    EXPECT_EQ(at.contents[3].offset, at.contents[1].offset + at.contents[1].size);
    EXPECT_EQ(at.meta.offset, (at.contents[3].offset + 1 + 63) / 64 * 64);
    EXPECT_EQ(ctr_le32(&b[0x14]), 1024u);
    EXPECT_EQ(slice(b, at.meta.offset, 1024), plan.meta);
    EXPECT_EQ(b.size(), at.meta.offset + 1024 + 100);
    expect_hash_tree(b, at, 4);
    expect_ncch_hashes(b, at.ncch.ncch.offset);
  }
}

TEST(Builder, RefreshRecomputesFromThePatchedLevelUp) {
  CiaLayout at;
  Bytes b = build_cia(CiaPlan{}, &at);
  const Bytes original = b;
  // An ExHeader byte: the NCCH's hash, the content's chunk hash and the TMD tree move.
  b[at.ncch.exheader + 0x40] ^= 1;
  // Starting at the NCCH recomputes its own hashes first and then those above, since each level
  // covers the hashes below it.
  refresh_hashes(b, at, Refresh::ncch);
  expect_ncch_hashes(b, at.ncch.ncch.offset);
  expect_hash_tree(b, at, 1);
  EXPECT_NE(slice(b, at.chunk(0) + 0x10, 32), slice(original, at.chunk(0) + 0x10, 32));
  // A lower level is left alone when refreshing from above it.
  b[at.ncch.exheader + 0x40] ^= 1;
  // The byte is back to its old value, but a refresh from the TMD leaves the NCCH's ExHeader hash
  // as it was for the changed byte, hence the mismatch expected next.
  refresh_hashes(b, at, Refresh::tmd);
  EXPECT_NE(slice(b, at.ncch.header + 0x160, 32), digest(b, at.ncch.exheader, 0x400));
  refresh_hashes(b, at, Refresh::ncch);
  // With the byte restored, a full refresh must give back the first package bit for bit, which
  // shows that refreshing alters nothing but the hashes.
  EXPECT_EQ(b, original);
}

}  // namespace
