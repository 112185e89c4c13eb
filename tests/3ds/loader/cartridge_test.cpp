// Cartridge images and executable NCCH files through the whole driver: what
// they publish, and every refusal with nothing left behind, an inspection
// reaching the same verdict.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agreement.h"
#include "child.h"
#include "ctr_builder.h"
#include "internal.h"
#include "loader_messages.h"
#include "romfs_builder.h"
#include "tree.h"

namespace {

using Tree = std::map<std::string, std::string>;
const OrvCtrExtractResult OK = ORV_CTR_EXTRACT_OK;
const OrvCtrExtractResult FORMAT = ORV_CTR_EXTRACT_FORMAT;
const OrvCtrExtractResult UNSUPPORTED = ORV_CTR_EXTRACT_UNSUPPORTED;
const OrvCtrExtractResult LIMIT = ORV_CTR_EXTRACT_LIMIT;
const uint64_t TITLE = 0x0004000000ABC000;

struct Outcome {
  OrvCtrExtractResult code;
  std::string message;
  Tree tree;  // the published output
};

// Writes `bytes` as "game.<suffix>" and extracts it into a new folder; after a
// failure nothing but the input may be left.
Outcome extract(const Bytes &bytes, const std::string &suffix) {
  ScratchDir dir;
  std::string input = dir / ("game." + suffix);
  EXPECT_TRUE(write_package(input, bytes));
  Tree before = read_tree(dir.path);
  std::string output = dir / "out";
  char error[512];
  char *published = nullptr;
  Outcome o;
  o.code =
      ctr_extract(input.c_str(), output.c_str(), nullptr, nullptr, &published, error, sizeof error, nullptr);
  o.message = error;
  free(published);
  if (o.code == OK)
    o.tree = read_tree(output);
  else
    EXPECT_EQ(read_tree(dir.path), before) << o.message;
  return o;
}

std::string text_of(const Bytes &b, size_t at, size_t size) {
  return std::string(b.begin() + (long)at, b.begin() + (long)(at + size));
}

// A card whose application has a logo, a RomFS of more than one block and a
// hash tree; a manual (a data NCCH holding only a RomFS) in partition 1; a
// second executable in partition 2; and padding after the last partition.
struct Card {
  CciPlan plan;
  RomfsImage rom;
  CciLayout at;
  Bytes bytes;
  Card() {
    plan.title_version = 0x0203;
    plan.ncch.logo = pattern_bytes(0x2000, 9);
    rom = build_romfs({{"big.bin", std::string(10000, 'b')}, {"dir/small.txt", "small"}});
    plan.ncch.romfs = rom.bytes;
    NcchPlan manual = data_ncch(build_romfs({{"manual.txt", "read me"}}).bytes);
    NcchPlan child;
    child.files = {{"icon", pattern_bytes(0x300, 4)}};
    plan.partitions = {{1, manual, TITLE + 1}, {2, child, TITLE + 2}};
    plan.trailing = Bytes(0x800, 0xFF);
    bytes = build_cci(plan, &at);
  }
  // Absolute offsets: of a partition's NCCH header field, and of its RomFS region.
  size_t ncch(int i, size_t field) const { return at.ncch[i].header + field; }
  size_t region(int i) const { return at.ncch[i].romfs.offset; }
  void rehash(Bytes &b, int i) const { refresh_ncch_hashes(b, at.ncch[i]); }
};

struct Case {
  const char *what;
  std::function<void(Bytes &, const Card &)> patch;
  OrvCtrExtractResult code;
  const char *message;
};

void expect_refusals(const std::string &suffix, const std::function<Bytes(const Card &)> &input,
                     const std::vector<Case> &cases) {
  const Card card;
  for (const Case &c : cases) {
    Bytes b = input(card);
    c.patch(b, card);
    Outcome o = extract(b, suffix);
    EXPECT_EQ(o.code, c.code) << c.what << ": " << o.message;
    EXPECT_EQ(o.message, with_size(c.message, b.size())) << c.what;
    expect_inspection_agrees(b, c.what, nullptr, nullptr, "game." + suffix);
  }
}

}  // namespace

TEST(Cartridge, PublishesTheCardFilesThenTheApplication) {
  const Card card;
  Outcome o = extract(card.bytes, "3ds");
  ASSERT_EQ(o.code, OK) << o.message;
  const Bytes &b = card.bytes;
  EXPECT_EQ(o.tree["ncsd.bin"], text_of(b, 0, 0x4000));
  for (int i = 0; i < 3; i++) {
    const char *name[] = {"partitions/0.cxi", "partitions/1.cfa", "partitions/2.cxi"};
    EXPECT_EQ(o.tree[name[i]], text_of(b, card.at.partitions[i].offset, card.at.partitions[i].size))
        << name[i];
  }
  EXPECT_EQ(o.tree["ncch.bin"], text_of(b, card.at.ncch[0].header, 0x200));
  EXPECT_EQ(o.tree["romfs/big.bin"], std::string(10000, 'b'));
  EXPECT_EQ(o.tree["romfs/dir/small.txt"], "small");
  EXPECT_EQ(o.tree.count("exefs/.code"), 1u);
  EXPECT_EQ(o.tree.count("romfs/manual.txt"), 0u);  // other partitions are kept whole only
  const std::string &manifest = o.tree["manifest.ini"];
  EXPECT_NE(manifest.find("\ntitle_id=0004000000abc000\ntitle_version=515\n"), std::string::npos);
  EXPECT_NE(manifest.find("\ninput_sha256=" + hex(sha256_of(b.data(), b.size())) + "\n"), std::string::npos);

  // A partition of size 0 is absent whatever its offset says; a trimmed dump
  // is shorter than the card size the header gives.
  Bytes absent = b;
  put_le32(absent, 0x120 + 8 * 5, 0xFFFFFFFF);
  put_le32(absent, 0x104, 0x00400000);
  EXPECT_EQ(extract(absent, "cci").code, OK);
}

TEST(Cartridge, HeaderAndPartitionTable) {
  auto partition = [](Bytes &b, int i, uint32_t offset, uint32_t size) {
    put_le32(b, 0x120 + 8 * (size_t)i, offset);
    put_le32(b, 0x124 + 8 * (size_t)i, size);
  };
  auto units = [](const Card &c, int i) { return (uint32_t)(c.at.partitions[i].offset / 0x200); };
  auto size_units = [](const Card &c, int i) { return (uint32_t)(c.at.partitions[i].size / 0x200); };
  const std::string not_cci = "not a cartridge image: no NCSD header at 0x100";
  expect_refusals(
      "3ds", [](const Card &c) { return c.bytes; },
      {
          {"magic", [](Bytes &b, const Card &) { b[0x103] = 'E'; }, FORMAT, not_cci.c_str()},
          {"a CIA named .3ds", [](Bytes &b, const Card &) { b = build_cia(CiaPlan{}); }, FORMAT,
           not_cci.c_str()},
          {"shorter than its header", [](Bytes &b, const Card &) { b.resize(0x1FF); }, FORMAT,
           "truncated or out-of-range archive section"},
          {"media unit of 0x400 bytes", [](Bytes &b, const Card &) { b[0x18E] = 1; }, UNSUPPORTED,
           "unsupported cartridge media unit size"},
          {"no partition 0", [&](Bytes &b, const Card &c) { partition(b, 0, units(c, 0), 0); }, FORMAT,
           "cartridge image has no partition 0"},
          {"partition in the header's first unit",
           [&](Bytes &b, const Card &c) { partition(b, 1, 0, size_units(c, 1)); }, FORMAT,
           "invalid cartridge partition range"},
          {"partition past the end of a trimmed file",
           [&](Bytes &b, const Card &c) { partition(b, 2, units(c, 2), size_units(c, 2) + 5); }, FORMAT,
           "invalid cartridge partition range (the file ends at %u bytes: truncated?)"},
          {"partition at the largest offset",
           [&](Bytes &b, const Card &) { partition(b, 3, 0xFFFFFFFF, 0xFFFFFFFF); }, FORMAT,
           "invalid cartridge partition range (the file ends at %u bytes: truncated?)"},
          {"partitions overlapping",
           [&](Bytes &b, const Card &c) { partition(b, 2, units(c, 1) + 1, size_units(c, 2)); }, FORMAT,
           "overlapping cartridge partitions"},
          {"system title", [](Bytes &b, const Card &) { put_le64(b, 0x108, 0x0004013000001302); },
           UNSUPPORTED,
           "only applications, demos, download-play children, updates and DLC are supported; not system "
           "titles"},
          {"partition that is no NCCH", [](Bytes &b, const Card &c) { b[c.ncch(1, 0x100)] = 'X'; }, FORMAT,
           "cartridge partition is not an NCCH"},
          {"NCCH claiming a larger size",
           [](Bytes &b, const Card &c) {
             put_le32(b, c.ncch(2, 0x104), (uint32_t)(c.at.partitions[2].size / 0x200) + 1);
           },
           FORMAT, "cartridge partition size does not match its NCCH"},
          {"encrypted partition", [](Bytes &b, const Card &c) { b[c.ncch(1, 0x18F)] &= 0xFB; }, UNSUPPORTED,
           "encrypted NCCH is not supported"},
          {"boot NCCH of another title",
           [](Bytes &b, const Card &c) {
             put_le64(b, c.ncch(0, 0x118), TITLE + 9);
             c.rehash(b, 0);
           },
           FORMAT, "NCCH size/title/ExHeader mismatch"},
      });
}

// Nothing outside a partition hashes it, so every hash its NCCH carries is
// checked, in every partition.
TEST(Cartridge, EveryHashOfEveryPartition) {
  const char *const mismatch = "archive SHA-256 mismatch";
  // A field of partition 0's IVFC header, its superblock hash made to match again.
  auto ivfc = [](size_t field, uint64_t value, bool wide) {
    return [=](Bytes &b, const Card &c) {
      if (wide)
        put_le64(b, c.region(0) + field, value);
      else
        put_le32(b, c.region(0) + field, (uint32_t)value);
      c.rehash(b, 0);
    };
  };
  auto flip = [](std::function<size_t(const Card &)> at) {
    return [=](Bytes &b, const Card &c) { b[at(c)] ^= 0x01; };
  };
  const std::string range = "invalid RomFS IVFC level range";
  expect_refusals(
      "3ds", [](const Card &c) { return c.bytes; },
      {
          {"logo", flip([](const Card &c) { return c.at.ncch[0].logo.offset + 0x1FFF; }), FORMAT, mismatch},
          {"file data in level 3", flip([](const Card &c) { return c.region(0) + c.rom.data + 5000; }),
           FORMAT, mismatch},
          {"level 2", flip([](const Card &c) { return c.region(0) + c.rom.level2 + 40; }), FORMAT, mismatch},
          // The tree's failure comes before anything the RomFS walk would meet.
          {"level 3's own header, which the RomFS walk refuses",
           flip([](const Card &c) { return c.region(0) + c.rom.level3; }), FORMAT, mismatch},
          {"level 1", flip([](const Card &c) { return c.region(0) + c.rom.level1 + 3; }), FORMAT, mismatch},
          {"master hash", flip([](const Card &c) { return c.region(0) + 0x60; }), FORMAT, mismatch},
          {"zero padding of the last level 3 block",
           flip([](const Card &c) { return c.region(0) + c.rom.level3 + c.rom.level3_size; }), OK, ""},
          {"manual's level 3", flip([](const Card &c) { return c.region(1) + 0x1000 + 0x30; }), FORMAT,
           mismatch},
          {"second executable's ExeFS file",
           flip([](const Card &c) { return c.at.ncch[2].exefs_files[1].offset; }), FORMAT, mismatch},
          {"second executable's ExHeader", flip([](const Card &c) { return c.at.ncch[2].exheader + 0x10; }),
           FORMAT, "ExHeader hash/program ID mismatch"},
          {"block size 2^8", ivfc(0x1C, 8, false), FORMAT, range.c_str()},
          {"block size 2^21", ivfc(0x34, 21, false), FORMAT, range.c_str()},
          {"level 1 of size 0", ivfc(0x14, 0, true), FORMAT, range.c_str()},
          {"level 2 past the region", ivfc(0x2C, 0x100000, true), FORMAT, range.c_str()},
          {"level 2 too short for level 3's blocks", ivfc(0x2C, 0x20, true), FORMAT, range.c_str()},
          {"master hash too short for level 1", ivfc(0x14, 0x1001, true), FORMAT, range.c_str()},
          {"master hash beyond the superblock hash", ivfc(0x08, 0x400, false), FORMAT,
           "invalid RomFS superblock hash/range"},
          {"RomFS flag beside a RomFS",
           [](Bytes &b, const Card &c) {
             b[c.ncch(1, 0x18F)] |= 0x02;
             c.rehash(b, 1);
           },
           FORMAT, "missing ExeFS or inconsistent RomFS flag"},
          // The application is copied before the later partitions are
          // checked; their failure still comes first, as they are checked first.
          {"application's level 3 and the second executable's ExHeader",
           [](Bytes &b, const Card &c) {
             b[c.region(0) + c.rom.data + 5000] ^= 0x01;
             b[c.at.ncch[2].exheader + 0x10] ^= 0x01;
           },
           FORMAT, "ExHeader hash/program ID mismatch"},
          {"application's level 2 and the manual's RomFS flag",
           [](Bytes &b, const Card &c) {
             b[c.region(0) + c.rom.level2 + 40] ^= 0x01;
             b[c.ncch(1, 0x18F)] |= 0x02;
             c.rehash(b, 1);
           },
           FORMAT, "missing ExeFS or inconsistent RomFS flag"},
      });
}

TEST(ExecutableNcch, PublishesTheNcchExtraction) {
  const Card card;
  Bytes cxi(card.bytes.begin() + (long)card.at.partitions[0].offset,
            card.bytes.begin() + (long)(card.at.partitions[0].offset + card.at.partitions[0].size));
  Outcome o = extract(cxi, "CXI");
  ASSERT_EQ(o.code, OK) << o.message;
  Outcome from_card = extract(card.bytes, "3ds");
  for (const char *name : {"ncch.bin", "exheader.bin", "exefs/.code", "romfs/big.bin"})
    EXPECT_EQ(o.tree[name], from_card.tree[name]) << name;
  EXPECT_FALSE(o.tree.count("ncsd.bin") || o.tree.count("partitions"));
  // The title's version is the ExHeader's remaster version.
  EXPECT_NE(o.tree["manifest.ini"].find("\ntitle_id=0004000000abc000\ntitle_version=0\n"), std::string::npos);
  NcchPlan versioned = card.plan.ncch;
  versioned.remaster_version = 7;
  o = extract(build_ncch(versioned, TITLE), "cxi");
  ASSERT_EQ(o.code, OK) << o.message;
  EXPECT_NE(o.tree["manifest.ini"].find("\ntitle_version=7\n"), std::string::npos);
}

TEST(ExecutableNcch, Refusals) {
  auto boot = [](const Card &c) {
    return Bytes(c.bytes.begin() + (long)c.at.partitions[0].offset,
                 c.bytes.begin() + (long)(c.at.partitions[0].offset + c.at.partitions[0].size));
  };
  // Offsets of the card's partition 0, as offsets into the bare NCCH.
  auto at = [](const Card &c, size_t absolute) { return absolute - c.at.partitions[0].offset; };
  expect_refusals(
      "cxi", boot,
      {
          {"magic", [](Bytes &b, const Card &) { b[0x100] = 'X'; }, FORMAT,
           "not an executable NCCH: no NCCH header at 0x100"},
          {"a cartridge image named .cxi", [](Bytes &b, const Card &c) { b = c.bytes; }, FORMAT,
           "not an executable NCCH: no NCCH header at 0x100"},
          {"encrypted", [](Bytes &b, const Card &) { b[0x18F] &= 0xFB; }, UNSUPPORTED,
           "encrypted NCCH is not supported"},
          // Checked before the segments, which lie outside the window here.
          {"system module",
           [](Bytes &b, const Card &) {
             put_le64(b, 0x118, 0x0004013000001302);
             put_le32(b, 0x210, 0x14000000);
           },
           UNSUPPORTED,
           "only applications, demos, download-play children, updates and DLC are supported; not system "
           "titles"},
          {"trailing bytes after the NCCH", [](Bytes &b, const Card &) { b.resize(b.size() + 0x200); },
           FORMAT, "NCCH size/title/ExHeader mismatch"},
          {"level 3 changed", [&](Bytes &b, const Card &c) { b[at(c, c.region(0) + c.rom.data)] ^= 1; },
           FORMAT, "archive SHA-256 mismatch"},
          {"logo changed", [&](Bytes &b, const Card &c) { b[at(c, c.at.ncch[0].logo.offset)] ^= 1; }, FORMAT,
           "archive SHA-256 mismatch"},
      });
}

// A partition of several copy blocks: level 3's blocks are checked as the
// copy passes them, across the copy's own block boundaries, and the digests
// are read in more than one batch.
TEST(Cartridge, LargeLevel3IsCheckedWhileCopied) {
  for (uint32_t shift : {9u, 12u}) {
    CciPlan plan;
    RomfsOptions options;
    options.shift = shift;
    std::string large(3 * (1 << 20) + 17, '\0');
    for (size_t i = 0; i < large.size(); i++) large[i] = (char)(i * 7 + i / 4093);
    RomfsImage rom = build_romfs({{"large.bin", large}}, options);
    plan.ncch.romfs = rom.bytes;
    CciLayout at;
    const Bytes card = build_cci(plan, &at);
    Outcome o = extract(card, "3ds");
    ASSERT_EQ(o.code, OK) << o.message;
    EXPECT_EQ(o.tree["romfs/large.bin"], large);

    const size_t data = at.ncch[0].romfs.offset + rom.data;
    for (size_t at_byte : {size_t{0}, (size_t)(1 << 20) + 3, large.size() - 1}) {
      Bytes broken = card;
      broken[data + at_byte] ^= 0x40;
      o = extract(broken, "3ds");
      EXPECT_EQ(o.code, FORMAT) << shift << " " << at_byte;
      EXPECT_EQ(o.message, "archive SHA-256 mismatch") << shift << " " << at_byte;
    }
  }
}

// A dump padded to its card's size: the padding is read only by the passes
// over the whole input (the identity pass, then the final pass), on threads of
// their own. Progress counts those bytes as they are read, so the share moves
// steadily through the padding instead of standing still and then jumping.
TEST(Cartridge, ProgressCountsThePaddingAsItIsRead) {
  const uint64_t padding = 64 << 20;
  ScratchDir dir;
  Card card;
  std::string input = dir / "padded.3ds";
  Bytes bytes = card.bytes;
  bytes.resize(bytes.size() + padding, 0xFF);
  ASSERT_TRUE(write_package(input, bytes));
  const uint64_t size = bytes.size();
  bytes = Bytes();

  std::vector<std::pair<uint64_t, uint64_t>> told;
  OrvCtrRequest request = {};
  // The steps of the count, not the disk: a flush of each file before its
  // close (Windows) holds the run's thread while the passes go on elsewhere.
  request.no_sync = true;
  request.context = &told;
  request.progress = [](void *context, uint64_t done, uint64_t total) {
    ((std::vector<std::pair<uint64_t, uint64_t>> *)context)->emplace_back(done, total);
  };
  char error[512];
  std::string out = dir / "out";
  ASSERT_EQ(ctr_extract(input.c_str(), out.c_str(), nullptr, &request, nullptr, error, sizeof error, nullptr),
            OK)
      << error;
  ASSERT_FALSE(told.empty());
  uint64_t last = 0, widest = 0;
  for (const auto &[done, total] : told) {
    EXPECT_LE(done, total);
    EXPECT_GE(done, last);
    if (done > last && done - last > widest) widest = done - last;
    last = done;
  }
  // Both passes over the whole input were counted, and no step skipped half
  // of one (the final pass alone used to be counted in one step at its end).
  EXPECT_GE(last, 2 * size);
  EXPECT_LE(last, told.back().second);
  EXPECT_LT(widest, size / 2);
}
