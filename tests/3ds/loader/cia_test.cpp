// The CIA container: every check of the load in its order, the accepted
// boundaries, and the container-level files of an extraction.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "agreement.h"
#include "child.h"
#include "common.h"
#include "ctr_builder.h"
#include "internal.h"
#include "loader_messages.h"
#include "tree.h"

namespace {

const OrvCtrExtractResult FORMAT = ORV_CTR_EXTRACT_FORMAT;
const OrvCtrExtractResult LIMIT = ORV_CTR_EXTRACT_LIMIT;
const OrvCtrExtractResult UNSUPPORTED = ORV_CTR_EXTRACT_UNSUPPORTED;

// Each text must match the loader's message exactly, since EveryCheckWithItsCodeAndMessage
// compares whole strings. Several rows share one text, so only the row's `what` tells them apart
// when an expectation fails.
const char TRUNCATED[] = "truncated or out-of-range archive section";
const char HEADER[] = "unsupported CIA header/type/version";
// Every section that does not fit runs past the end of the file.
const char SECTION[] = "CIA section exceeds input size (the file ends at %u bytes: truncated?)";
const char TICKET[] = "invalid ticket signature/body size";
const char RIGHTS[] = "invalid ticket content-index size";
const char TMD[] = "invalid TMD signature/body size";
const char COUNT[] = "invalid TMD content count";
const char RANGE[] = "TMD content-info range exceeds chunk table";
const char INDEX[] = "uncovered or duplicate TMD content index";
const char LENGTH[] = "invalid CIA content length";
const char DUPLICATE_ID[] = "duplicate TMD content ID";
// One message stands for four conditions in the table: a bitmap bit with no listed content, a boot
// content that is absent, a boot index that no content has, and a section longer than its
// contents.
const char MISMATCH[] = "CIA bitmap/content sizes or boot content do not match TMD";
const char BIG[] = "CIA metadata exceeds 16 MiB limit";
const char SYSTEM[] =
    "only applications, demos, download-play children, updates and DLC are supported; not system titles";

// A package written to a scratch file and loaded.
struct Load {
  // Declared before `in` because members are destroyed in reverse order: the InputFile on
  // package.cia goes first, and the folder that holds the file goes last.
  ScratchDir dir;
  std::unique_ptr<InputFile> in;
  // Zeroed here because the destructor frees it in every case, including when the input did not
  // open and ctr_cia_load was never called.
  CtrPackage cia{};
  bool ok = false;
  explicit Load(const Bytes &bytes) {
    EXPECT_TRUE(write_package(dir / "package.cia", bytes));
    in = std::make_unique<InputFile>(dir / "package.cia");
    // The load is attempted only if the file opened; otherwise `ok` stays false and the package
    // stays zeroed.
    ok = in->file && ctr_cia_load(&in->reader, &cia);
  }
  // Runs after refused loads too, so ctr_package_free must cope with a package that was filled
  // only in part or not at all.
  ~Load() { ctr_package_free(&cia); }
  std::string error() const { return in->error; }
};

// The pattern is seeded with the low byte of the ID, so contents whose IDs differ in that byte get
// different data: 0x12345678 seeds with 0x78. An absent content still has its place in the plan,
// and so in the chunk table.
ContentPlan data_content(uint32_t id, uint16_t index, size_t size, bool present = true, uint16_t type = 0) {
  return ContentPlan{id, index, type, present, false, pattern_bytes(size, (uint8_t)id)};
}
// Gives no bytes of its own, so tests take the size of the boot content from the layout that
// build_cia fills in, not from the plan.
ContentPlan boot_content(uint32_t id = 0, uint16_t index = 0) {
  return ContentPlan{id, index, 0, true, true, {}};
}

// A row can act at two points. `plan` changes the description before build_cia, so the package is
// built to match it; `patch` changes the finished bytes, and hashes over them go stale unless the
// patch calls refresh_hashes. Either may be null. Both are plain function pointers, so the lambdas
// cannot capture anything.
struct Case {
  const char *what;
  void (*plan)(CiaPlan &);
  void (*patch)(Bytes &, const CiaLayout &);
  OrvCtrExtractResult code;
  const char *message;
};

// Each row starts from a default CiaPlan and should break just what it names, because the loader
// reports the first failed check. The sizes in the 16 MiB rows are worked back from the total: a
// ticket is 0x140 bytes of signature, 0x164 of body and then the rights, so rights of 0x1000001 -
// 0x140 - 0x164 make it one byte too long. AcceptedBoundaries holds the same sums with 0x1000000.
const Case failures[] = {
    {"input shorter than the header", nullptr, [](Bytes &b, const CiaLayout &) { b.resize(0x201F); }, FORMAT,
     TRUNCATED},
    {"header size", nullptr, [](Bytes &b, const CiaLayout &) { put_le32(b, 0, 0x2040); }, FORMAT, HEADER},
    {"header type", nullptr, [](Bytes &b, const CiaLayout &) { put_le16(b, 4, 1); }, FORMAT, HEADER},
    {"header version", nullptr, [](Bytes &b, const CiaLayout &) { put_le16(b, 6, 1); }, FORMAT, HEADER},
    {"certificates past the end", nullptr, [](Bytes &b, const CiaLayout &) { put_le32(b, 0x08, 0xFFFFFFFF); },
     FORMAT, SECTION},
    {"ticket past the end", nullptr, [](Bytes &b, const CiaLayout &) { put_le32(b, 0x0C, 0x7FFFFFFF); },
     FORMAT, SECTION},
    {"TMD past the end", nullptr, [](Bytes &b, const CiaLayout &) { put_le32(b, 0x10, 0xFFFFFFFF); }, FORMAT,
     SECTION},
    {"contents one byte past the end", nullptr,
     [](Bytes &b, const CiaLayout &at) { put_le64(b, 0x18, b.size() - at.content.offset + 1); }, FORMAT,
     SECTION},
    {"contents of a wrapping size", nullptr,
     [](Bytes &b, const CiaLayout &) { put_le64(b, 0x18, UINT64_MAX); }, FORMAT, SECTION},
    {"meta one byte short", [](CiaPlan &s) { s.meta = Bytes(1024, 1); },
     [](Bytes &b, const CiaLayout &) { b.pop_back(); }, FORMAT, SECTION},
    {"meta of 1023 bytes past the end", nullptr, [](Bytes &b, const CiaLayout &) { put_le32(b, 0x14, 1023); },
     FORMAT, SECTION},
    {"meta of 1023 bytes", [](CiaPlan &s) { s.meta = Bytes(1023, 1); }, nullptr, FORMAT,
     "invalid CIA metadata size"},
    {"meta of 1 byte", [](CiaPlan &s) { s.meta = Bytes(1, 1); }, nullptr, FORMAT,
     "invalid CIA metadata size"},
    {"ticket of 16 MiB + 1", [](CiaPlan &s) { s.rights_size = 0x1000001 - 0x140 - 0x164; }, nullptr, LIMIT,
     BIG},
    {"TMD of 16 MiB + 1", [](CiaPlan &s) { s.tmd_padding = 0x1000001 - (0x140 + 0x9C4 + 48); }, nullptr,
     LIMIT, BIG},
    {"ticket signature 0x00010006", nullptr,
     [](Bytes &b, const CiaLayout &at) { put_be32(b, at.ticket.offset, 0x00010006); }, FORMAT, TICKET},
    {"ticket signature 0x0000ffff", nullptr,
     [](Bytes &b, const CiaLayout &at) { put_be32(b, at.ticket.offset, 0x0000FFFF); }, FORMAT, TICKET},
    {"ticket one byte short of its body", nullptr,
     [](Bytes &b, const CiaLayout &) { put_le32(b, 0x0C, 0x140 + 0x163); }, FORMAT, TICKET},
    {"ticket of three bytes", nullptr, [](Bytes &b, const CiaLayout &) { put_le32(b, 0x0C, 3); }, FORMAT,
     TRUNCATED},
    {"ticket ending inside the content index head", [](CiaPlan &s) { s.rights_size = 7; }, nullptr, FORMAT,
     TRUNCATED},
    {"content index size 7", nullptr,
     [](Bytes &b, const CiaLayout &at) { put_be32(b, at.ticket_body + 0x168, 7); }, FORMAT, RIGHTS},
    {"content index past the ticket", nullptr,
     [](Bytes &b, const CiaLayout &at) { put_be32(b, at.ticket_body + 0x168, 0xAD); }, FORMAT, RIGHTS},
    {"TMD of three bytes", nullptr, [](Bytes &b, const CiaLayout &) { put_le32(b, 0x10, 3); }, FORMAT, TMD},
    {"TMD signature 0x00010006", nullptr,
     [](Bytes &b, const CiaLayout &at) { put_be32(b, at.tmd.offset, 0x00010006); }, FORMAT, TMD},
    {"TMD one byte short of its body", nullptr,
     [](Bytes &b, const CiaLayout &) { put_le32(b, 0x10, 0x140 + 0x9C3); }, FORMAT, TMD},
    {"title IDs differ", [](CiaPlan &s) { s.ticket_title_id = s.title_id + 1; }, nullptr, FORMAT,
     "ticket/TMD title ID mismatch"},
    {"title IDs differ before the kind is looked at",
     [](CiaPlan &s) {
       // The copy must come before the next assignment: the ticket keeps the default title while
       // the package moves to another. In the other order both would be equal and there would be
       // no mismatch to find.
       s.ticket_title_id = s.title_id;
       s.title_id = 0x0004000E00ABC000;
     },
     nullptr, FORMAT, "ticket/TMD title ID mismatch"},
    {"system application", [](CiaPlan &s) { s.title_id = 0x0004001000ABC000; }, nullptr, UNSUPPORTED, SYSTEM},
    {"system module", [](CiaPlan &s) { s.title_id = 0x0004013000ABC000; }, nullptr, UNSUPPORTED, SYSTEM},
    {"system data archive", [](CiaPlan &s) { s.title_id = 0x0004009B00ABC000; }, nullptr, UNSUPPORTED,
     SYSTEM},
    {"applet", [](CiaPlan &s) { s.title_id = 0x0004003000ABC000; }, nullptr, UNSUPPORTED, SYSTEM},
    {"firmware", [](CiaPlan &s) { s.title_id = 0x0004013800ABC000; }, nullptr, UNSUPPORTED, SYSTEM},
    {"content count 0", nullptr,
     [](Bytes &b, const CiaLayout &at) {
       put_be16(b, at.tmd_body + 0x9E, 0);
       refresh_hashes(b, at, Refresh::tmd);
     },
     FORMAT, COUNT},
    {"content count past the TMD", nullptr,
     [](Bytes &b, const CiaLayout &at) {
       // The default TMD holds one 48-byte chunk record and ends at 0x140 + 0x9C4 + 48 = 0xB34. A
       // count of 2 needs a table that ends at 0xB64, beyond the section.
       put_be16(b, at.tmd_body + 0x9E, 2);
       refresh_hashes(b, at, Refresh::tmd);
     },
     FORMAT, COUNT},
    {"content-info table hash", nullptr, [](Bytes &b, const CiaLayout &at) { b[at.tmd_body + 0xA4] ^= 1; },
     FORMAT, "TMD content-info SHA-256 mismatch"},
    {"content-info record in an unused slot", nullptr,
     [](Bytes &b, const CiaLayout &at) { b[at.info(5) + 4] ^= 1; }, FORMAT,
     "TMD content-info SHA-256 mismatch"},
    {"content-info first position past the table", nullptr,
     [](Bytes &b, const CiaLayout &at) {
       // The table has a single chunk, at position 0, so a range that starts at position 1 is
       // already outside it.
       put_be16(b, at.info(0), 1);
       // The info table is hashed, and that hash is checked before the ranges. Without the refresh
       // this row would stop at the content-info SHA-256 mismatch, as the two rows above do.
       refresh_hashes(b, at, Refresh::tmd);
     },
     FORMAT, RANGE},
    {"content-info count past the table", nullptr,
     [](Bytes &b, const CiaLayout &at) {
       // Starting at position 0, a count of 2 ends at 2, one past the only chunk.
       put_be16(b, at.info(0) + 2, 2);
       refresh_hashes(b, at, Refresh::tmd);
     },
     FORMAT, RANGE},
    {"content-info ranges share a position",
     [](CiaPlan &s) {
       // Each record is {first position, count} in the chunk table, not a content index. Both
       // ranges fit the one-chunk table, so the range check passes and only the overlap is left to
       // refuse.
       s.infos = {{0, 1}, {0, 1}};
     },
     nullptr, FORMAT, "overlapping TMD content-info ranges"},
    {"content-info ranges overlap late",
     [](CiaPlan &s) {
       s.contents = {boot_content(), data_content(1, 1, 10), data_content(2, 2, 10)};
       // The records cover positions 0-1, then 2, then 1-2. The first two are disjoint and all
       // three fit the table of three, so the clash appears only at the last record, which meets
       // both earlier ones.
       s.infos = {{0, 2}, {2, 1}, {1, 2}};
     },
     nullptr, FORMAT, "overlapping TMD content-info ranges"},
    {"chunk record changed under its hash", nullptr,
     [](Bytes &b, const CiaLayout &at) { b[at.chunk(0) + 0x10] ^= 1; }, FORMAT,
     "TMD chunk-table SHA-256 mismatch"},
    {"chunk record not covered",
     [](CiaPlan &s) {
       s.contents = {boot_content(), data_content(1, 1, 10)};
       // Covers position 0 only, which leaves the chunk at position 1 outside every record and so
       // without a hash to check it.
       s.infos = {{0, 1}};
     },
     nullptr, FORMAT, INDEX},
    {"content index twice",
     [](CiaPlan &s) {
       // The IDs differ (0 and 1) and only the index repeats. The second content is absent, which
       // shows that absent contents are held to the same rule.
       s.contents = {boot_content(), data_content(1, 0, 10, false)};
     },
     nullptr, FORMAT, INDEX},
    {"present content of size 0",
     [](CiaPlan &s) {
       s.contents = {boot_content(), data_content(1, 1, 0)};
     },
     nullptr, FORMAT, LENGTH},
    {"content longer than the section", nullptr,
     [](Bytes &b, const CiaLayout &at) {
       // The section holds just this content, so one byte more than the section is the smallest
       // length that cannot fit.
       put_be64(b, at.chunk(0) + 8, at.content.size + 1);
       // The chunk record lies under the chunk-table hash; left stale, it would be refused for
       // that before its length was looked at.
       refresh_hashes(b, at, Refresh::tmd);
     },
     FORMAT, LENGTH},
    {"encrypted content present",
     [](CiaPlan &s) {
       // The same content with `present` false is accepted in AcceptedBoundaries: bit 0 of the
       // type matters only for data that is in the file.
       s.contents = {boot_content(), data_content(1, 1, 10, true, 0x0001)};
     },
     nullptr, UNSUPPORTED, "encrypted CIA content is not supported"},
    {"encrypted boot content", [](CiaPlan &s) { s.contents[0].type = 0x4001; }, nullptr, UNSUPPORTED,
     "encrypted CIA content is not supported"},
    {"content ID twice",
     [](CiaPlan &s) {
       // Refused even though the second content is absent and would never be written. Contents are
       // extracted under names made from their IDs, so two equal IDs would mean one file name.
       s.contents = {boot_content(5, 0), data_content(5, 1, 10, false)};
     },
     nullptr, FORMAT, DUPLICATE_ID},
    {"content ID twice, bitmap also wrong",
     [](CiaPlan &s) {
       // The patch below sets the bit of index 9. Bits run from the top of each byte, so index 9
       // is bit 0x80 >> (9 & 7) = 0x40 of the second byte. No content has that index, yet the
       // duplicate ID is reported, which fixes the order of the two checks.
       s.contents = {boot_content(5, 0), data_content(5, 1, 10)};
     },
     [](Bytes &b, const CiaLayout &at) { b[at.bitmap(9)] |= 0x80 >> 1; }, FORMAT, DUPLICATE_ID},
    {"bitmap names an unlisted index", nullptr,
     [](Bytes &b, const CiaLayout &at) { b[at.bitmap(9)] |= 0x40; }, FORMAT, MISMATCH},
    {"boot content absent",
     [](CiaPlan &s) {
       // Another content stays present, so the section is not empty and the missing boot content
       // is the only fault.
       s.contents = {data_content(1, 1, 10), boot_content()};
       s.contents[1].present = false;
     },
     nullptr, FORMAT, MISMATCH},
    {"boot index not listed", nullptr,
     [](Bytes &b, const CiaLayout &at) { put_be16(b, at.tmd_body + 0xA0, 1); }, FORMAT, MISMATCH},
    {"content section longer than its contents", [](CiaPlan &s) { s.trailing = Bytes(64, 0xEE); },
     [](Bytes &b, const CiaLayout &at) { put_le64(b, 0x18, at.content.size + 1); }, FORMAT, MISMATCH},
};

TEST(CiaLoad, EveryCheckWithItsCodeAndMessage) {
  for (const Case &c : failures) {
    CiaPlan plan;
    if (c.plan) c.plan(plan);
    CiaLayout at;
    Bytes bytes = build_cia(plan, &at);
    if (c.patch) c.patch(bytes, at);
    Load load(bytes);
    EXPECT_FALSE(load.ok) << c.what;
    EXPECT_EQ(load.in->reader.result, c.code) << c.what;
    // The size is taken after the patch, because some patches shorten the file and the message
    // names the length that the loader saw.
    EXPECT_EQ(load.error(), with_size(c.message, bytes.size())) << c.what;
    // The package started zeroed, so this shows that a refused load leaves no input hash behind,
    // even when it failed at the last check.
    EXPECT_EQ(Bytes(load.cia.input_hash, load.cia.input_hash + 32), Bytes(32, 0)) << c.what;
    expect_inspection_agrees(bytes, c.what);
  }
}

// What a valid package fills in, checked for every signature type on both sides.
TEST(CiaLoad, AcceptsEverySignatureType) {
  // Expected offset of the body after the signature, indexed by type - 0x00010000: type 0x00010004
  // takes entry 4, which is 0x140. The types on either side of this range are covered by the
  // signature rows in `failures`.
  const uint64_t bodies[] = {0x240, 0x140, 0x40, 0x240, 0x140, 0x40};
  for (uint32_t type = 0x00010000; type <= 0x00010005; type++) {
    CiaPlan plan;
    plan.ticket_signature = type;
    plan.tmd_signature = type;
    plan.title_version = 0x1020;
    // The boot content has index 3 but stands second in the chunk table, so it can be found only
    // by matching its index. Taking the first chunk, or using 3 as a position, would give the
    // wrong range below.
    plan.boot_index = 3;
    // The last content is both encrypted and absent. It is accepted and still counted, hence three
    // chunks from two stored contents.
    plan.contents = {data_content(7, 1, 100), boot_content(9, 3), data_content(8, 2, 50, false, 1)};
    plan.meta = Bytes(1024, 0x3E);
    // These bytes belong to no section but are part of the file, so the input hash below must
    // include them.
    plan.trailing = Bytes(5, 1);
    CiaLayout at;
    Bytes bytes = build_cia(plan, &at);
    Load load(bytes);
    // Stops the test on failure, because the checks below read through the header and metadata
    // pointers of the package.
    ASSERT_TRUE(load.ok) << std::hex << type << ": " << load.error();
    expect_inspection_agrees(bytes, "signature type " + std::to_string(type));
    const CtrPackage &cia = load.cia;
    EXPECT_EQ(cia.title_id, plan.title_id);
    EXPECT_EQ(cia.version, 0x1020);
    EXPECT_EQ(cia.chunks, 3u);
    EXPECT_EQ(cia.body, bodies[type - 0x00010000]);
    EXPECT_EQ(cia.ticket.offset, at.ticket.offset);
    EXPECT_EQ(cia.tmd.offset, at.tmd.offset);
    EXPECT_EQ(cia.tmd.size, at.tmd.size);
    EXPECT_EQ(cia.meta.offset, at.meta.offset);
    EXPECT_EQ(cia.meta.size, 1024u);
    EXPECT_EQ(cia.boot.offset, at.contents[1].offset);
    EXPECT_EQ(cia.boot.size, at.contents[1].size);
    EXPECT_EQ(Bytes(cia.header, cia.header + 0x2020), Bytes(bytes.begin(), bytes.begin() + 0x2020));
    // Despite its name, `metadata` holds the raw TMD, signature included. The optional meta
    // section is described by `cia.meta`.
    EXPECT_EQ(Bytes(cia.metadata, cia.metadata + cia.tmd.size),
              Bytes(bytes.begin() + at.tmd.offset, bytes.begin() + at.tmd.offset + at.tmd.size));
    EXPECT_EQ(Bytes(cia.input_hash, cia.input_hash + 32), sha256_of(bytes.data(), bytes.size()));
  }
}

// The counterpart of `failures`: several rows sit one step inside a limit that a row there
// crosses, so a check that became too strict fails here and one that became too loose fails there.
TEST(CiaLoad, AcceptedBoundaries) {
  struct {
    const char *what;
    void (*plan)(CiaPlan &);
  } cases[] = {
      {"meta of 0 bytes", [](CiaPlan &s) { s.meta.clear(); }},
      {"meta of 1024 bytes", [](CiaPlan &s) { s.meta = Bytes(1024, 2); }},
      {"no certificates", [](CiaPlan &s) { s.cert.clear(); }},
      {"ticket of 16 MiB", [](CiaPlan &s) { s.rights_size = 0x1000000 - 0x140 - 0x164; }},
      {"TMD of 16 MiB", [](CiaPlan &s) { s.tmd_padding = 0x1000000 - (0x140 + 0x9C4 + 48); }},
      {"encrypted content absent",
       [](CiaPlan &s) {
         s.contents = {boot_content(), data_content(1, 1, 10, false, 0x0001)};
       }},
      {"content index 65535",
       [](CiaPlan &s) {
         // The highest 16-bit index uses the last bit of the bitmap: 65535 / 8 = 8191, the final
         // byte of its 8192, so an off-by-one in the bitmap's bounds would show here.
         s.contents = {boot_content(), data_content(1, 0xFFFF, 3)};
       }},
      {"chunks split over records",
       [](CiaPlan &s) {
         s.contents = {data_content(3, 5, 1), boot_content(), data_content(2, 9, 2)};
         // The first record covers position 2, the second is empty and the third covers 0-1.
         // Records need not be in order and empty ones may stand between them, as long as each
         // chunk is covered exactly once.
         s.infos = {{2, 1}, {0, 0}, {0, 2}};
       }},
      {"trailing bytes", [](CiaPlan &s) { s.trailing = Bytes(1000, 0xAB); }},
  };
  for (const auto &c : cases) {
    CiaPlan plan;
    c.plan(plan);
    Load load(build_cia(plan));
    EXPECT_TRUE(load.ok) << c.what << ": " << load.error();
  }
}

// The input limit on a sparse file: trailing zeros are part of the input but
// not of any section. The whole extraction of such a package is LargePackage's.
TEST(CiaLoad, InputOfExactlyFourGiB) {
  ScratchDir dir;
  std::string path = dir / "large.cia";
  ASSERT_TRUE(write_package(path, build_cia(CiaPlan{})));
  // Exactly 2^32, the first size that no longer fits in 32 bits; a size cut to 32 bits would read
  // as 0.
  ASSERT_TRUE(set_size(path, 0x100000000));
  {
    // The inner scope closes this reader before the file is resized again below.
    InputFile in(path);
    CtrPackage cia{};
    EXPECT_TRUE(ctr_cia_check(&in.reader, &cia)) << in.error;
    EXPECT_EQ(in.reader.size, 0x100000000u);
    ctr_package_free(&cia);
  }
  // One byte over the limit, which is therefore inclusive.
  ASSERT_TRUE(set_size(path, 0x100000001));
  InputFile in(path);
  CtrPackage cia{};
  EXPECT_FALSE(ctr_cia_load(&in.reader, &cia));
  EXPECT_EQ(in.reader.result, LIMIT);
  EXPECT_STREQ(in.error, "CIA exceeds 4 GiB input limit");
  // The refusal comes before the header buffer is allocated, so the package still holds nothing
  // when it is freed.
  EXPECT_EQ(cia.header, nullptr);
  ctr_package_free(&cia);
}

// Copies by range, so zero bytes in the data do not end the string. The range must lie inside `b`;
// nothing here checks it.
std::string text(const Bytes &b, size_t at, size_t size) {
  return std::string(b.begin() + at, b.begin() + at + size);
}

TEST(CiaContents, WritesPresentContentsByIdAndTheRawSections) {
  CiaPlan plan;
  plan.contents = {boot_content(0x0000000A, 0), data_content(0x12345678, 1, 300, false, 1),
                   data_content(0xABCDEF01, 2, 999)};
  plan.meta = pattern_bytes(1024, 4);
  CiaLayout at;
  Bytes bytes = build_cia(plan, &at);
  Load load(bytes);
  ASSERT_TRUE(load.ok) << load.error();
  ScratchDir stage;
  ASSERT_TRUE(ctr_cia_contents(&load.in->reader, &load.cia, stage.path.c_str())) << load.error();
  // read_tree gives a directory the value "/" and a file its bytes. Names are the content IDs as
  // eight lowercase hex digits. The absent content 12345678 has no entry, and comparing whole maps
  // makes an extra file a failure too.
  std::map<std::string, std::string> expected = {
      {"contents", "/"},
      {"contents/0000000a.app", text(bytes, at.contents[0].offset, at.contents[0].size)},
      {"contents/abcdef01.app", text(bytes, at.contents[2].offset, 999)},
      {"cia-header.bin", text(bytes, 0, 0x2020)},
      {"certificates.bin", text(bytes, at.cert.offset, at.cert.size)},
      {"ticket.bin", text(bytes, at.ticket.offset, at.ticket.size)},
      {"tmd.bin", text(bytes, at.tmd.offset, at.tmd.size)},
      {"metadata.bin", text(bytes, at.meta.offset, 1024)},
  };
  EXPECT_EQ(read_tree(stage.path), expected);
  // One directory and seven files: the directory counts as an entry but adds nothing to the output
  // bytes summed below.
  EXPECT_EQ(load.in->reader.entries, 8u);
  uint64_t total = 0;
  for (const auto &entry : expected) total += entry.second == "/" ? 0 : entry.second.size();
  EXPECT_EQ(load.in->reader.output_bytes, total);
}

TEST(CiaContents, EmptySectionsWriteNoFile) {
  CiaPlan plan;
  // The default plan has no meta section either, so both optional files must be missing from the
  // tree.
  plan.cert.clear();
  Load load(build_cia(plan));
  ASSERT_TRUE(load.ok) << load.error();
  ScratchDir stage;
  ASSERT_TRUE(ctr_cia_contents(&load.in->reader, &load.cia, stage.path.c_str())) << load.error();
  std::map<std::string, std::string> tree = read_tree(stage.path);
  EXPECT_EQ(tree.count("certificates.bin"), 0u);
  EXPECT_EQ(tree.count("metadata.bin"), 0u);
  EXPECT_EQ(tree.count("ticket.bin"), 1u);
  EXPECT_EQ(tree.count("contents/00000000.app"), 1u);
}

TEST(CiaContents, ContentCheckedAgainstItsChunkHashWhileCopied) {
  CiaPlan plan;
  plan.contents = {boot_content(), data_content(0x20, 1, 5000)};
  CiaLayout at;
  Bytes bytes = build_cia(plan, &at);
  // Offset 4999 is the last of the 5000 bytes, so a hash that stopped short of the end would miss
  // the change.
  bytes[at.contents[1].offset + 4999] ^= 0x55;  // the load does not read contents
  Load load(bytes);
  ASSERT_TRUE(load.ok) << load.error();
  ScratchDir stage;
  EXPECT_FALSE(ctr_cia_contents(&load.in->reader, &load.cia, stage.path.c_str()));
  EXPECT_EQ(load.in->reader.result, FORMAT);
  EXPECT_EQ(load.error(), "content SHA-256 mismatch");
  // The hash is known only once the last byte has been copied, so the bad file is already complete
  // in the stage folder. Discarding it is left to the caller.
  EXPECT_EQ(read_bytes(stage / "contents/00000020.app"), text(bytes, at.contents[1].offset, 5000));
  // Contents are written before the raw sections, so a content failure means the header file was
  // never started.
  EXPECT_EQ(read_tree(stage.path).count("cia-header.bin"), 0u);
}

TEST(CiaContents, ExistingNamesAreNeverReused) {
  Load load(build_cia(CiaPlan{}));
  ASSERT_TRUE(load.ok) << load.error();
  ScratchDir stage;
  ASSERT_TRUE(make_dir(stage / "contents"));
  EXPECT_FALSE(ctr_cia_contents(&load.in->reader, &load.cia, stage.path.c_str()));
  EXPECT_EQ(load.error(), "duplicate or invalid directory: " + stage / "contents");

  // A second load gives the next attempt a reader whose result and error do not carry over from
  // the refusal above.
  Load again(build_cia(CiaPlan{}));
  ScratchDir other;
  // The contents folder is free this time, so the run gets as far as the raw sections before it
  // meets a taken name.
  ASSERT_TRUE(write_bytes(other / "tmd.bin", "old"));
  EXPECT_FALSE(ctr_cia_contents(&again.in->reader, &again.cia, other.path.c_str()));
  EXPECT_EQ(again.in->reader.result, ORV_CTR_EXTRACT_IO);
  EXPECT_EQ(again.error(), "cannot create new output file: " + other / "tmd.bin");
  // The old file must be neither truncated nor overwritten, so the refusal has to come from
  // creating the file, before anything is written.
  EXPECT_EQ(read_bytes(other / "tmd.bin"), "old");
}

}  // namespace
