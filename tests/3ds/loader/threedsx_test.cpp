// 3DSX executables: the published tree, the relocated image word by word, and
// every refusal with its message, against files from the 3DSX builder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agreement.h"
#include "child.h"
#include "loader_messages.h"
#include "threedsx_builder.h"
#include "tree.h"

namespace {

using Tree = std::map<std::string, std::string>;
const OrvCtrExtractResult FORMAT = ORV_CTR_EXTRACT_FORMAT;

struct Outcome {
  OrvCtrExtractResult code = ORV_CTR_EXTRACT_OK;
  std::string message;
  Tree tree;                        // the published output
  std::vector<std::string> order;   // entries in the order they were created
  std::vector<std::string> beside;  // what the output's parent holds afterwards
  OrvCtrFacts facts = {};
};

void record_entry(void *context, const char *path, uint64_t, bool folder) {
  ((std::vector<std::string> *)context)->push_back(std::string(path) + (folder ? "/" : ""));
}

Outcome extract(const Bytes &file) {
  ScratchDir dir;
  std::string input = dir / "game.3dsx";
  EXPECT_TRUE(write_package(input, file));
  EXPECT_TRUE(make_dir(dir / "parent"));
  std::string output = dir / "parent/out";
  Outcome o;
  OrvCtrRequest request = {};
  request.facts = &o.facts;
  request.entry = record_entry;
  request.context = &o.order;
  char error[512];
  char *published = nullptr;
  o.code = orv_ctr_run(input.c_str(), output.c_str(), nullptr, &request, &published, error, sizeof error);
  free(published);
  free(o.facts.contents);
  free(o.facts.output);
  o.facts.output = nullptr;
  o.message = error;
  o.tree = read_tree(output);
  o.beside = entries_starting_with(dir / "parent", "");
  return o;
}

std::string text_of(const Bytes &b, size_t at, size_t size) {
  return std::string(b.begin() + (long)at, b.begin() + (long)(at + size));
}

// The unrelocated image: each segment padded with zeros to whole pages.
Bytes padded_image(const ThreedsxPlan &plan) {
  Bytes image;
  for (const Bytes *segment : {&plan.code, &plan.rodata, &plan.data}) {
    image.insert(image.end(), segment->begin(), segment->end());
    image.resize((image.size() + 0xFFF) / 0x1000 * 0x1000, 0);
  }
  return image;
}

uint32_t word_at(const std::string &image, size_t at) {
  uint32_t word;
  memcpy(&word, image.data() + at, 4);
  return word;
}

TEST(Threedsx, PublishesTheHeaderCodeIconRomfsAndManifestInOrder) {
  ThreedsxPlan plan;
  plan.extended = true;
  plan.code = pattern_bytes(0x1234, 1);
  plan.rodata = pattern_bytes(0x80, 2);
  plan.data = pattern_bytes(0x100, 3);
  plan.bss = 0x2000;
  plan.smdh = smdh_bytes(4);
  plan.romfs =
      romfs_level3({{"a.txt", "alpha"}, {"sub/b.bin", std::string(3000, 'b')}, {"none", RomfsEntry::folder}});
  plant(plan, THREEDSX_CODE, 0x10, THREEDSX_ABSOLUTE, 0x2004);  // rodata + 4
  ThreedsxLayout at;
  Bytes file = build_3dsx(plan, &at);

  Outcome o = extract(file);
  ASSERT_EQ(o.code, ORV_CTR_EXTRACT_OK) << o.message;
  EXPECT_EQ(o.beside, std::vector<std::string>{"out"});
  EXPECT_EQ(o.order, (std::vector<std::string>{"3dsx-header.bin", "exefs/", "exefs/.code", "exefs/icon",
                                               "romfs/", "romfs/a.txt", "romfs/sub/", "romfs/sub/b.bin",
                                               "romfs/none/", "manifest.ini"}));
  EXPECT_EQ(o.tree["3dsx-header.bin"], text_of(file, 0, 0x2C + 3 * 8));
  EXPECT_EQ(o.tree["exefs/icon"], text_of(plan.smdh, 0, plan.smdh.size()));
  EXPECT_EQ(o.tree["romfs/a.txt"], "alpha");
  EXPECT_EQ(o.tree["romfs/sub/b.bin"], std::string(3000, 'b'));

  Bytes image = padded_image(plan);
  put_le32(image, 0x10, 0x00102004);
  const std::string &code = o.tree["exefs/.code"];
  EXPECT_EQ(code.size(), 0x4000u);
  EXPECT_TRUE(code == text_of(image, 0, image.size()));
  EXPECT_EQ(o.tree["manifest.ini"],
            "format=1\nstate=extracted\ntitle_id=0000000000000000\ntitle_version=0\ninput_sha256=" +
                sha256_hex(text_of(file, 0, file.size())) + "\ncode_sha256=" + sha256_hex(code) +
                "\nentry=0x00100000\nstack_size=0x00000000\nbss_size=0x00002000\n"
                "text_address=0x00100000\ntext_pages=2\ntext_bytes=4660\n"
                "ro_address=0x00102000\nro_pages=1\nro_bytes=128\n"
                "data_address=0x00103000\ndata_pages=1\ndata_bytes=256\n");
}

// Code 2 pages, rodata 1, initialised data 2 and the BSS to 4: the program
// spans offsets 0 to 0x7000, loaded at 0x00100000.
TEST(Threedsx, RelocatesEveryKindOfWord) {
  struct Word {
    int segment;
    uint32_t at;  // byte offset in the segment
    int table;
    uint32_t value;     // as stored: subtype << 28 | offset
    uint32_t expected;  // after relocation
  };
  const Word words[] = {
      {THREEDSX_CODE, 0x000, THREEDSX_ABSOLUTE, 0x00000000, 0x00100000},  // the entry point
      {THREEDSX_CODE, 0x004, THREEDSX_ABSOLUTE, 0x00002000,
       0x00102000},  // the end of code is the start of rodata
      {THREEDSX_CODE, 0x008, THREEDSX_ABSOLUTE, 0x00003010, 0x00103010},
      {THREEDSX_CODE, 0x00C, THREEDSX_ABSOLUTE, 0x00007000, 0x00107000},  // one past the BSS's pages
      {THREEDSX_CODE, 0x17FC, THREEDSX_ABSOLUTE, 0x00006000, 0x00106000},
      {THREEDSX_CODE, 0x100, THREEDSX_RELATIVE, 0x00002040, 0x00001F40},    // forward, to rodata
      {THREEDSX_CODE, 0x104, THREEDSX_RELATIVE, 0x10000000, 0x7FFFFEFC},    // backward, bit 31 cleared
      {THREEDSX_CODE, 0x108, THREEDSX_RELATIVE, 0x00000000, 0xFFFFFEF8},    // backward, all 32 bits kept
      {THREEDSX_RODATA, 0x000, THREEDSX_ABSOLUTE, 0x00000123, 0x00100123},  // two words of one entry
      {THREEDSX_RODATA, 0x004, THREEDSX_ABSOLUTE, 0x000017FC, 0x001017FC},
      {THREEDSX_RODATA, 0x010, THREEDSX_RELATIVE, 0x10003000, 0x00000FF0},  // rodata to data
      {THREEDSX_DATA, 0x000, THREEDSX_ABSOLUTE, 0x00002000, 0x00102000},    // data to rodata
      {THREEDSX_DATA, 0x11FC, THREEDSX_ABSOLUTE, 0x00002900, 0x00102900},   // the last initialised word
      {THREEDSX_DATA, 0x020, THREEDSX_RELATIVE, 0x00001000, 0xFFFFDFE0},    // data to code
  };
  ThreedsxPlan plan;
  plan.relocation_header_size = 12;
  plan.code = pattern_bytes(0x1800, 1);
  plan.rodata = pattern_bytes(0x900, 2);
  plan.data = pattern_bytes(0x1200, 3);
  plan.bss = 0x1F00;
  for (const Word &w : words) plant(plan, w.segment, w.at, w.table, w.value);
  // A later table over words that no relocation could take: skipped.
  for (uint32_t at : {0x200u, 0x204u, 0x208u}) put_le32(plan.code, at, 0xF0000000);
  plan.tables[THREEDSX_CODE].resize(3);
  plan.tables[THREEDSX_CODE][2] = {{0x80, 3}};
  // A word in the initialised data's last page, past its bytes: zero, so the program's start.
  plan.tables[THREEDSX_DATA][THREEDSX_ABSOLUTE].push_back({0x600 - 0x480, 1});

  Outcome o = extract(build_3dsx(plan));
  ASSERT_EQ(o.code, ORV_CTR_EXTRACT_OK) << o.message;
  Bytes image = padded_image(plan);
  const size_t starts[3] = {0, 0x2000, 0x3000};
  for (const Word &w : words) put_le32(image, starts[w.segment] + w.at, w.expected);
  put_le32(image, 0x3000 + 0x1800, 0x00100000);
  const std::string &code = o.tree["exefs/.code"];
  ASSERT_EQ(code.size(), image.size());
  for (const Word &w : words)
    EXPECT_EQ(word_at(code, starts[w.segment] + w.at), w.expected) << w.segment << " + " << std::hex << w.at;
  EXPECT_TRUE(code == text_of(image, 0, image.size())) << "a word was changed that no entry names";
  const uint64_t counts[3][3] = {{2, 1, 1}, {1, 1, 0}, {3, 1, 0}};  // entries, not words
  for (int s = 0; s < 3; s++)
    for (int t = 0; t < 3; t++) EXPECT_EQ(o.facts.threedsx.relocations[s][t], counts[s][t]) << s << " " << t;
  EXPECT_EQ(o.facts.threedsx.patched_words, 15u);
}

// Segments are read and relocated a megabyte at a time: an entry's words may
// run across two reads, and a word named by both tables is patched as if each
// table were applied whole, the absolute one first.
TEST(Threedsx, RelocatesAcrossReadBlocksInTableOrder) {
  ThreedsxPlan plan;
  plan.code = pattern_bytes(0x180000, 1);
  for (uint32_t at = 0xFFFF8; at < 0x100008; at += 4) plant(plan, THREEDSX_CODE, at, THREEDSX_ABSOLUTE, at);
  // One word named by both tables.
  plant(plan, THREEDSX_CODE, 0x140000, THREEDSX_ABSOLUTE, 0x100);
  plant(plan, THREEDSX_CODE, 0x140000, THREEDSX_RELATIVE, 0x100);

  Outcome o = extract(build_3dsx(plan));
  ASSERT_EQ(o.code, ORV_CTR_EXTRACT_OK) << o.message;
  const std::string &code = o.tree["exefs/.code"];
  ASSERT_EQ(code.size(), 0x180000u);
  for (uint32_t at = 0xFFFF8; at < 0x100008; at += 4)
    EXPECT_EQ(word_at(code, at), 0x00100000 + at) << std::hex << at;
  // Absolute: 0x00100100; then relative, reading that as an offset: 0x00200100 - 0x00240000.
  EXPECT_EQ(word_at(code, 0x140000), 0x00200100u - 0x00240000u);
  EXPECT_EQ(o.facts.threedsx.patched_words, 6u);
  // The digest is taken a window at a time too.
  EXPECT_NE(o.tree["manifest.ini"].find("\ncode_sha256=" + sha256_hex(code) + "\n"), std::string::npos);
}

// The image is relocated a megabyte at a time, both tables together, but
// the failure given is the one the tables applied whole, in order, meet
// first: here the absolute entry in the second megabyte, not the relative
// one in the first.
TEST(Threedsx, GivesTheFirstFailureOfTheTablesInOrder) {
  ThreedsxPlan plan;
  plan.code = pattern_bytes(0x180000, 1);
  plant(plan, THREEDSX_CODE, 0x1000, THREEDSX_RELATIVE, 0x0FFFFFFF);
  plant(plan, THREEDSX_CODE, 0x140000, THREEDSX_ABSOLUTE, 0x10000000);
  Outcome o = extract(build_3dsx(plan));
  EXPECT_EQ(o.code, FORMAT);
  EXPECT_EQ(o.message, "invalid 3DSX relocation subtype");
  EXPECT_TRUE(o.tree.empty());
  EXPECT_TRUE(o.beside.empty());
}

// Changes the input's last byte in place, as another program could while it is open.
void flip_last_byte(void *data, const char *) {
  FILE *file = fopen(((const std::string *)data)->c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  fseek(file, -1, SEEK_END);
  int c = fgetc(file);
  fseek(file, -1, SEEK_END);
  fputc(c ^ 0xFF, file);
  fclose(file);
}

void cut_to_the_tables(void *data, const char *) {
  ASSERT_TRUE(set_size(*(const std::string *)data, 0x1100));
}

// The final pass over the input begins over the segments and tables while
// the RomFS is still being copied, and goes on over the rest at the end: a
// change made before it is caught there.
TEST(Threedsx, InputThatChangesDuringExtractionPublishesNothing) {
  ThreedsxPlan plan;
  plan.extended = true;
  plant(plan, THREEDSX_CODE, 0x10, THREEDSX_ABSOLUTE, 0x20);
  plan.romfs = romfs_level3({{"a.bin", std::string(0x3000, 'a')}});
  const struct {
    void (*hook)(void *, const char *);
    OrvCtrExtractResult result;
    const char *error;
  } cases[] = {
      {flip_last_byte, FORMAT, "archive SHA-256 mismatch"},
      {cut_to_the_tables, ORV_CTR_EXTRACT_IO, "cannot read 3DSX input"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    std::string input = dir / "game.3dsx";
    ASSERT_TRUE(write_package(input, build_3dsx(plan)));
    ASSERT_TRUE(make_dir(dir / "out"));
    CtrHooks hooks = {c.hook, &input, nullptr, nullptr, nullptr};
    char error[512];
    OrvCtrExtractResult result = ctr_extract(input.c_str(), (dir / "out/x").c_str(), nullptr, nullptr,
                                             nullptr, error, sizeof error, &hooks);
    EXPECT_EQ(result, c.result);
    EXPECT_STREQ(error, c.error);
    EXPECT_TRUE(entries_starting_with(dir / "out", "").empty());
  }
}

// A valid file to break: extended header, SMDH and RomFS; code, rodata and
// initialised data of one page each and a BSS of three more, so the program
// ends at offset 0x5000.
ThreedsxPlan breakable() {
  ThreedsxPlan plan;
  plan.extended = true;
  plan.rodata = pattern_bytes(0x100, 2);
  plan.data = pattern_bytes(0x100, 3);
  plan.bss = 0x2000;
  plan.smdh = smdh_bytes(5);
  plan.romfs = romfs_level3({{"a.txt", "alpha"}});
  plant(plan, THREEDSX_CODE, 0x40, THREEDSX_ABSOLUTE, 0x1000);
  plant(plan, THREEDSX_DATA, 0x08, THREEDSX_RELATIVE, 0x0000);
  return plan;
}

using Change = std::function<void(ThreedsxPlan &)>;
using Patch = std::function<void(Bytes &, const ThreedsxLayout &)>;

struct Case {
  const char *what;
  Change change;  // may be null
  Patch patch;    // may be null
  OrvCtrExtractResult code;
  const char *message;
};

Bytes made(const Case &c) {
  ThreedsxPlan plan = breakable();
  if (c.change) c.change(plan);
  ThreedsxLayout at;
  Bytes file = build_3dsx(plan, &at);
  if (c.patch) c.patch(file, at);
  return file;
}

void without_parts(ThreedsxPlan &p) {
  p.extended = false;
  p.smdh.clear();
  p.romfs.clear();
}

TEST(Threedsx, RefusesEachBrokenPartWithItsMessageAndLeavesNothing) {
  const Case cases[] = {
      {"shorter than a header", nullptr, [](Bytes &b, const ThreedsxLayout &) { b.resize(0x1C); }, FORMAT,
       "truncated or out-of-range archive section"},
      {"magic", [](ThreedsxPlan &p) { p.magic[3] = 'Y'; }, nullptr, FORMAT, "not a 3DSX: no 3DSX magic at 0"},
      {"header size below 0x20", [](ThreedsxPlan &p) { p.header_size = 0x1C; }, nullptr, FORMAT,
       "invalid 3DSX header size"},
      {"header size between the two forms", [](ThreedsxPlan &p) { p.header_size = 0x28; }, nullptr, FORMAT,
       "invalid 3DSX header size"},
      {"relocation header size 4", [](ThreedsxPlan &p) { p.relocation_header_size = 4; }, nullptr, FORMAT,
       "invalid 3DSX relocation header size"},
      {"relocation header size not a multiple of 4", [](ThreedsxPlan &p) { p.relocation_header_size = 10; },
       nullptr, FORMAT, "invalid 3DSX relocation header size"},
      {"BSS larger than the data", nullptr,
       [](Bytes &b, const ThreedsxLayout &) { put_le32(b, 0x1C, 0x2101); }, FORMAT,
       "3DSX BSS exceeds its data size"},
      {"no code",
       [](ThreedsxPlan &p) {
         p.code.clear();
         p.tables[THREEDSX_CODE].clear();
       },
       nullptr, FORMAT, "3DSX has no code"},
      {"code one byte past the window", nullptr,
       [](Bytes &b, const ThreedsxLayout &) { put_le32(b, 0x10, 0x03F00000 - 0x4000 + 1); }, FORMAT,
       "3DSX segments exceed the 0x00100000-0x04000000 window"},
      {"code size whose page rounding wraps 32 bits", nullptr,
       [](Bytes &b, const ThreedsxLayout &) { put_le32(b, 0x10, 0xFFFFFFFF); }, FORMAT,
       "3DSX segments exceed the 0x00100000-0x04000000 window"},
      {"segment sizes whose sum wraps 32 bits", nullptr,
       [](Bytes &b, const ThreedsxLayout &) {
         put_le32(b, 0x14, 0x80000000);
         put_le32(b, 0x18, 0x80000000);
         put_le32(b, 0x1C, 0x80000000 - 0x100);
       },
       FORMAT, "3DSX segments exceed the 0x00100000-0x04000000 window"},
      // Passes the window exactly, so the next check speaks.
      {"code filling the window", nullptr,
       [](Bytes &b, const ThreedsxLayout &) { put_le32(b, 0x10, 0x03F00000 - 0x4000); }, FORMAT,
       "3DSX segments or relocation tables exceed the file"},
      {"file ending inside the rodata", without_parts,
       [](Bytes &b, const ThreedsxLayout &at) { b.resize(at.segments[1] + 0x80); }, FORMAT,
       "3DSX segments or relocation tables exceed the file"},
      {"one table entry more than the file holds", without_parts,
       [](Bytes &b, const ThreedsxLayout &at) { put_le32(b, at.count(THREEDSX_DATA, THREEDSX_RELATIVE), 2); },
       FORMAT, "3DSX segments or relocation tables exceed the file"},
      {"a later table past the end",
       [](ThreedsxPlan &p) {
         without_parts(p);
         p.relocation_header_size = 12;
       },
       [](Bytes &b, const ThreedsxLayout &at) { put_le32(b, at.count(THREEDSX_CODE, 2), 0xFFFFFFFF); },
       FORMAT, "3DSX segments or relocation tables exceed the file"},
      // The format has no size field: a count cut short shows only as bytes left over.
      {"one table entry fewer than the file holds", without_parts,
       [](Bytes &b, const ThreedsxLayout &at) { put_le32(b, at.count(THREEDSX_DATA, THREEDSX_RELATIVE), 0); },
       FORMAT, "3DSX has trailing or unused bytes"},
      {"trailing bytes without the extended header",
       [](ThreedsxPlan &p) {
         without_parts(p);
         p.trailing = smdh_bytes(6);
       },
       nullptr, FORMAT, "3DSX has trailing or unused bytes"},
      {"trailing bytes after the SMDH",
       [](ThreedsxPlan &p) {
         p.romfs.clear();
         p.trailing = {0, 0, 0, 0};
       },
       nullptr, FORMAT, "3DSX has trailing or unused bytes"},
      {"a gap before the SMDH", [](ThreedsxPlan &p) { p.romfs.clear(); },
       [](Bytes &b, const ThreedsxLayout &at) {
         b.insert(b.begin() + (long)at.smdh, 4, 0);
         put_le32(b, 0x20, (uint32_t)at.smdh + 4);
       },
       FORMAT, "3DSX has trailing or unused bytes"},
      {"a gap before the RomFS", nullptr,
       [](Bytes &b, const ThreedsxLayout &at) {
         b.insert(b.begin() + (long)at.romfs, 4, 0);
         put_le32(b, 0x28, (uint32_t)at.romfs + 4);
       },
       FORMAT, "3DSX has trailing or unused bytes"},
      {"SMDH past the end", nullptr, [](Bytes &b, const ThreedsxLayout &) { put_le32(b, 0x24, 0xFFFFFFFF); },
       FORMAT, "invalid 3DSX SMDH/RomFS range (the file ends at %u bytes: truncated?)"},
      {"RomFS at the end of the file", nullptr,
       [](Bytes &b, const ThreedsxLayout &) { put_le32(b, 0x28, (uint32_t)b.size()); }, FORMAT,
       "invalid 3DSX SMDH/RomFS range (the file ends at %u bytes: truncated?)"},
      {"SMDH over the tables", nullptr,
       [](Bytes &b, const ThreedsxLayout &at) { put_le32(b, 0x20, (uint32_t)at.tables); }, FORMAT,
       "overlapping 3DSX sections"},
      {"SMDH over the header", nullptr, [](Bytes &b, const ThreedsxLayout &) { put_le32(b, 0x20, 0); },
       FORMAT, "overlapping 3DSX sections"},
      {"RomFS over the SMDH", nullptr,
       [](Bytes &b, const ThreedsxLayout &at) { put_le32(b, 0x28, (uint32_t)at.romfs - 4); }, FORMAT,
       "overlapping 3DSX sections"},
      {"RomFS over the data", [](ThreedsxPlan &p) { p.smdh.clear(); },
       [](Bytes &b, const ThreedsxLayout &at) { put_le32(b, 0x28, (uint32_t)at.segments[2]); }, FORMAT,
       "overlapping 3DSX sections"},
      {"skip past the code's page",
       [](ThreedsxPlan &p) {
         p.tables[THREEDSX_CODE][THREEDSX_ABSOLUTE] = {{0x401, 0}};
       },
       nullptr, FORMAT, "3DSX relocation runs past its segment"},
      {"patch past the rodata's page",
       [](ThreedsxPlan &p) {
         p.tables[THREEDSX_RODATA] = {{{0x3FF, 2}}};
       },
       nullptr, FORMAT, "3DSX relocation runs past its segment"},
      {"patch past the data's pages after a skip to their end",
       [](ThreedsxPlan &p) {
         p.tables[THREEDSX_DATA][THREEDSX_ABSOLUTE] = {{0xC00, 0}, {0, 1}};
       },
       nullptr, FORMAT, "3DSX relocation runs past its segment"},
      {"a word in the BSS past the initialised page",
       [](ThreedsxPlan &p) {
         p.tables[THREEDSX_DATA][THREEDSX_ABSOLUTE] = {{0x400, 1}};
       },
       nullptr, FORMAT, "3DSX relocation patches the BSS beyond the initialised data"},
      {"target one word past the program",
       [](ThreedsxPlan &p) { plant(p, THREEDSX_CODE, 0x80, THREEDSX_ABSOLUTE, 0x5004); }, nullptr, FORMAT,
       "3DSX relocation target outside the program"},
      // A converter marks the literal of a linker's ARM-to-Thumb veneer absolute
      // but leaves the address in it, which points far past a small program.
      {"a veneer's literal left un-rebased",
       [](ThreedsxPlan &p) { plant(p, THREEDSX_CODE, 0x80, THREEDSX_ABSOLUTE, 0x00100A41); }, nullptr, FORMAT,
       "3DSX relocation target outside the program"},
      {"absolute word of subtype 1",
       [](ThreedsxPlan &p) { plant(p, THREEDSX_CODE, 0x80, THREEDSX_ABSOLUTE, 0x10000000); }, nullptr, FORMAT,
       "invalid 3DSX relocation subtype"},
      {"relative word of subtype 2",
       [](ThreedsxPlan &p) { plant(p, THREEDSX_RODATA, 0x0, THREEDSX_RELATIVE, 0x20000000); }, nullptr,
       FORMAT, "invalid 3DSX relocation subtype"},
      {"relative word of subtype 15",
       [](ThreedsxPlan &p) { plant(p, THREEDSX_DATA, 0x0C, THREEDSX_RELATIVE, 0xF0000000); }, nullptr, FORMAT,
       "invalid 3DSX relocation subtype"},
      {"RomFS level 3 header", nullptr,
       [](Bytes &b, const ThreedsxLayout &at) { put_le32(b, at.romfs, 0x20); }, FORMAT,
       "invalid RomFS level 3 header"},
  };
  for (const Case &c : cases) {
    Bytes file = made(c);
    Outcome o = extract(file);
    EXPECT_EQ(o.code, c.code) << c.what;
    EXPECT_EQ(o.message, with_size(c.message, file.size())) << c.what;
    EXPECT_TRUE(o.beside.empty()) << c.what << ": something was left";
    expect_inspection_agrees(file, c.what, nullptr, nullptr, "game.3dsx");
  }
}

TEST(Threedsx, ExtractsAtTheEdgesOfEachCheck) {
  const Case cases[] = {
      {"no extended header", without_parts, nullptr, ORV_CTR_EXTRACT_OK, ""},
      {"extended header without SMDH or RomFS",
       [](ThreedsxPlan &p) {
         p.smdh.clear();
         p.romfs.clear();
       },
       nullptr, ORV_CTR_EXTRACT_OK, ""},
      {"a longer header, copied whole", [](ThreedsxPlan &p) { p.header_size = 0x40; }, nullptr,
       ORV_CTR_EXTRACT_OK, ""},
      {"RomFS without SMDH", [](ThreedsxPlan &p) { p.smdh.clear(); }, nullptr, ORV_CTR_EXTRACT_OK, ""},
      {"SMDH of size 0 anywhere",
       [](ThreedsxPlan &p) {
         p.smdh.clear();
         p.romfs.clear();
       },
       [](Bytes &b, const ThreedsxLayout &) { put_le32(b, 0x20, 0xFFFFFFF0); }, ORV_CTR_EXTRACT_OK, ""},
      {"later tables skipped",
       [](ThreedsxPlan &p) {
         p.relocation_header_size = 16;
         p.tables[THREEDSX_RODATA] = {{}, {}, {{0xFFFF, 0xFFFF}}, {{1, 2}, {3, 4}}};
       },
       nullptr, ORV_CTR_EXTRACT_OK, ""},
      {"no rodata, all data in the BSS",
       [](ThreedsxPlan &p) {
         p.rodata.clear();
         p.data.clear();
         p.tables[THREEDSX_DATA].clear();
       },
       nullptr, ORV_CTR_EXTRACT_OK, ""},
      {"target at the end of the program",
       [](ThreedsxPlan &p) { plant(p, THREEDSX_CODE, 0x80, THREEDSX_ABSOLUTE, 0x5000); }, nullptr,
       ORV_CTR_EXTRACT_OK, ""},
      {"skip to the end of the data's pages",
       [](ThreedsxPlan &p) {
         p.tables[THREEDSX_DATA][THREEDSX_ABSOLUTE] = {{0xC00, 0}};
       },
       nullptr, ORV_CTR_EXTRACT_OK, ""},
  };
  for (const Case &c : cases) {
    Bytes file = made(c);
    Outcome o = extract(file);
    EXPECT_EQ(o.code, ORV_CTR_EXTRACT_OK) << c.what << ": " << o.message;
    EXPECT_EQ(o.tree.count("manifest.ini"), 1u) << c.what;
    EXPECT_EQ(o.tree["3dsx-header.bin"], text_of(file, 0, file[4] + 3 * file[6])) << c.what;
    expect_inspection_agrees(file, c.what, nullptr, nullptr, "game.3dsx");
  }
}

}  // namespace
