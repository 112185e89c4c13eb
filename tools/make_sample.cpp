// Writes reproducible sample packages with the test-package builder.
//
//   orv-make-sample sample OUT           the small sample bundled in samples/, as a
//                                        CIA, a cartridge image or an executable NCCH
//                                        by the suffix of OUT (.cia, .3ds or .cci, .cxi)
//   orv-make-sample large OUT [MiB]      a large package for the extraction benchmark,
//                                        a CIA or (OUT.3ds, OUT.cci) a cartridge image:
//                                        an NCCH whose RomFS holds one large file and
//                                        thousands of small ones, streamed to disk
//   orv-make-sample romfs-files OUT.cia [COUNT]  a RomFS of COUNT small files (20000)
//   orv-make-sample contents OUT.cia [COUNT]     COUNT small contents (2000)
//   orv-make-sample retail OUT.cia|OUT.3ds [MiB] a retail-shaped title of about MiB (3584):
//                                        the application with a 4 MiB code image and a
//                                        RomFS of 30000 files (0 bytes to 64 MiB) in 1500
//                                        folders up to 8 deep, a 2 MiB manual and a 16 MiB
//                                        download-play child, streamed to disk
//   orv-make-sample retail-padded OUT.3ds [MiB]  the same title as a full card dump: at
//                                        least 1 GiB of 0xFF after the last partition, up
//                                        to a power-of-two image size (MiB: 900)
//   orv-make-sample update OUT.cia               the sample title's update bundled in samples/:
//                                        new code, its ExHeader carrying the base's ID
//   orv-make-sample dlc OUT.cia                  the sample title's DLC bundled in samples/:
//                                        contents 0, 1, 2 and 5, content 2 not stored
//   orv-make-sample dlc-contents OUT.cia [COUNT] a DLC of COUNT contents (300), each a RomFS
//                                        of 1 to 64 KiB
//   orv-make-sample 3dsx OUT.3dsx                the 3DSX sample bundled in samples/
//   orv-make-sample 3dsx-large OUT.3dsx [MiB]    a 3DSX of about MiB (64) with a million
//                                                relocations, for the extraction benchmark
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ctr_builder.h"
#include "grown_package.h"
#include "romfs_builder.h"
#include "threedsx_builder.h"

// A small deterministic generator, so that every build writes the same bytes.
static uint32_t next(uint32_t *state) {
  *state ^= *state << 13;
  *state ^= *state >> 17;
  *state ^= *state << 5;
  return *state;
}

// Bytes that look like code: words from a small vocabulary, so BLZ finds matches.
static Bytes code_like(size_t size, uint32_t seed) {
  static const uint32_t words[] = {0xe92d4010, 0xe8bd8010, 0xe59f0010, 0xe3a00000, 0xe12fff1e,
                                   0xe5900000, 0xe1a00004, 0xeb000000, 0xe3500000, 0x0a000002};
  Bytes bytes(size);
  uint32_t state = seed;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint32_t word = words[next(&state) % 10] ^ (next(&state) % 7 == 0 ? (state & 0xff) : 0);
    memcpy(&bytes[i], &word, 4);
  }
  return bytes;
}

static std::string text_like(size_t size, uint32_t seed) {
  static const char *const words[] = {"save ",  "slot ", "level ", "sprite ",
                                      "sound ", "map\n", "0x1f ",  "tile "};
  std::string text;
  uint32_t state = seed;
  while (text.size() < size) text += words[next(&state) % 8];
  text.resize(size);
  return text;
}

// Three segments of the given page counts, back to back from 0x00100000.
static void place_code(NcchPlan *ncch, uint32_t text_pages, uint32_t ro_pages, uint32_t data_pages) {
  uint32_t at = 0x00100000;
  ncch->text = {at, text_pages, text_pages * 4096 - 100};
  at += text_pages * 4096;
  ncch->ro = {at, ro_pages, ro_pages * 4096 - 200};
  at += ro_pages * 4096;
  ncch->data = {at, data_pages, data_pages * 4096 - 300};
  // The code ends within the data segment's initialised part; the rest of the image is zeros.
  ncch->code = code_like((text_pages + ro_pages) * 4096 + data_pages * 4096 - 300, 0x3d5);
  ncch->bss = 0x2345;
  ncch->stack = 0x4000;
  ncch->compress = true;
  ncch->compress_head = 0x200;
}

static const uint64_t SAMPLE_TITLE = 0x000400000ff3d500ULL;
static const uint16_t SAMPLE_VERSION = 0x0410;

// The sample title's NCCH, the same in every container.
static NcchPlan sample_ncch() {
  NcchPlan ncch;
  place_code(&ncch, 6, 2, 2);
  ncch.remaster_version = SAMPLE_VERSION;
  ncch.logo = pattern_bytes(0x2000, 13);
  ncch.files = {{"icon", pattern_bytes(0x36c0, 3)}, {"banner", pattern_bytes(0x900, 5)}};
  ncch.romfs =
      build_romfs({
                      {"readme.txt", "A sample package for orvalis-3ds.\n"},
                      {"data/levels/level1.map", text_like(3000, 1)},
                      {"data/levels/level2.map", text_like(2000, 2)},
                      {"data/empty.bin", ""},
                      {"data/caf\xc3\xa9/m\xc3\xbasica.txt", text_like(100, 3)},
                      {"data/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88.txt",
                       text_like(64, 4)},
                      {"data/\xf0\x9f\x8e\xae.txt", "one surrogate pair\n"},
                      {"saves", RomfsEntry::folder},
                  })
          .bytes;
  return ncch;
}

static bool ends_with(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

static Bytes sample_package(const std::string &out) {
  if (ends_with(out, ".cxi")) return build_ncch(sample_ncch(), SAMPLE_TITLE);
  if (ends_with(out, ".3ds") || ends_with(out, ".cci")) {
    CciPlan card;
    card.media_id = SAMPLE_TITLE;
    card.title_version = SAMPLE_VERSION;
    card.ncch = sample_ncch();
    return build_cci(card);
  }
  CiaPlan plan;
  plan.title_id = SAMPLE_TITLE;
  plan.title_version = SAMPLE_VERSION;
  plan.ncch = sample_ncch();
  // A second content (a manual, say) listed in the TMD but not stored in the package.
  ContentPlan boot{0x00000000, 0, 0, true, true, {}};
  ContentPlan absent{0x0000000a, 1, 0, false, false, pattern_bytes(0x800, 9)};
  plan.contents = {boot, absent};
  plan.meta = pattern_bytes(0x400, 11);
  return build_cia(plan);
}

// One content whose RomFS holds thousands of small files and one large file
// that brings the package to about `mebibytes`; streamed to disk, never held whole.
static bool write_large(const std::string &path, size_t mebibytes) {
  NcchPlan ncch;
  place_code(&ncch, 256, 64, 64);
  std::vector<RomfsEntry> tree;
  size_t small_total = 0;
  for (size_t i = 0; i < 4000; i++) {
    size_t size = 1024 + (i * 7919) % 15360;
    char name[64];
    snprintf(name, sizeof name, "assets/%02zu/item%05zu.bin", i % 40, i);
    tree.emplace_back(name, text_like(size, (uint32_t)i + 1));
    small_total += size;
  }
  // Added last, so its data ends the RomFS as the grown file must.
  tree.emplace_back("movie/intro.bin", "");
  uint64_t target = (uint64_t)mebibytes << 20;
  // What the hash levels take besides: 1/128 of the data at 4 KiB blocks.
  uint64_t overhead = (8u << 20) + target / 128;
  uint64_t large = target > small_total + overhead ? target - small_total - overhead : (1u << 20);
  RomfsImage fs = build_romfs(tree);
  if (ends_with(path, ".3ds") || ends_with(path, ".cci")) {
    CciPlan card;
    card.media_id = 0x000400000ff3d900ULL;
    card.ncch = ncch;
    return write_grown_card(path, card, fs, "movie/intro.bin", large / 0x200 * 0x200, grow_fill_noise);
  }
  CiaPlan plan;
  plan.title_id = 0x000400000ff3d600ULL;
  plan.ncch = ncch;
  return write_grown_package(path, plan, fs, "movie/intro.bin", large / 0x200 * 0x200, grow_fill_noise);
}

static const uint64_t RETAIL_TITLE = 0x000400000ff3da00ULL;
static const size_t RETAIL_FILES = 30000;
static const size_t RETAIL_FOLDERS = 1500;
static const int RETAIL_DEPTH = 8;
static const uint64_t MIB = 1 << 20;

// 1500 folders, each below an earlier one that is less than 8 deep, and 30000
// files among them. Most files are small (log-uniform below 256 KiB, some
// empty); every 300th is large, from 1 to 64 MiB, and those share what the
// small ones leave of `bytes`.
static std::vector<RomfsEntry> retail_tree(uint64_t bytes) {
  uint32_t state = 0x7e7a11;
  std::vector<std::string> folders = {""};
  std::vector<int> depth = {0};
  std::vector<RomfsEntry> tree;
  static const char *const kinds[] = {"model", "sound",  "stage",  "font",
                                      "movie", "script", "layout", "effect"};
  while (folders.size() < RETAIL_FOLDERS) {
    size_t parent;
    do parent = next(&state) % folders.size();
    while (depth[parent] >= RETAIL_DEPTH);
    char name[32];
    snprintf(name, sizeof name, "%s%04zu", kinds[next(&state) % 8], folders.size());
    folders.push_back(parent == 0 ? std::string(name) : folders[parent] + "/" + name);
    depth.push_back(depth[parent] + 1);
    tree.emplace_back(folders.back(), RomfsEntry::folder);
  }
  std::vector<uint64_t> sizes(RETAIL_FILES);
  uint64_t small = 0, weights = 0;
  for (size_t i = 0; i < RETAIL_FILES; i++) {
    if (i % 300 == 0) {
      sizes[i] = 1 + next(&state) % 64;  // a weight for now
      weights += sizes[i];
    } else if (i % 997 == 0) {
      sizes[i] = 0;
    } else {
      double u = (next(&state) % 1000000) / 1e6;
      sizes[i] = (uint64_t)std::exp(u * std::log(256.0 * 1024));
      small += sizes[i];
    }
  }
  uint64_t rest = bytes > small ? bytes - small : 0;
  for (size_t i = 0; i < RETAIL_FILES; i += 300) {
    uint64_t size = rest / weights * sizes[i];
    sizes[i] = size < MIB ? MIB : size > 64 * MIB ? 64 * MIB : size;
  }
  for (size_t i = 0; i < RETAIL_FILES; i++) {
    char name[32];
    snprintf(name, sizeof name, "/file%05zu.bin", i);
    tree.push_back(RomfsEntry::sized(folders[next(&state) % folders.size()] + name, sizes[i]));
  }
  return tree;
}

static Bytes text_bytes(size_t size, uint32_t seed) {
  std::string text = text_like(size, seed);
  return Bytes(text.begin(), text.end());
}

// The manual: a data NCCH of about 2 MiB.
static NcchPlan retail_manual() {
  std::vector<RomfsEntry> pages;
  for (size_t i = 0; i < 32; i++) {
    char name[32];
    snprintf(name, sizeof name, "pages/page%02zu.bcma", i);
    pages.emplace_back(name, text_like(64 << 10, (uint32_t)i + 100));
  }
  return data_ncch(build_romfs(pages).bytes);
}

// The download-play child: an executable NCCH of about 16 MiB.
static NcchPlan retail_child() {
  NcchPlan child;
  place_code(&child, 128, 32, 32);
  std::vector<RomfsEntry> files;
  for (size_t i = 0; i < 15; i++) {
    char name[32];
    snprintf(name, sizeof name, "child/pack%02zu.arc", i);
    Bytes data = pattern_bytes(MIB, (uint8_t)i);
    files.emplace_back(name, std::string(data.begin(), data.end()));
  }
  child.romfs = build_romfs(files).bytes;
  return child;
}

// About `mebibytes` in all, of which the RomFS data takes what the code, the
// other two contents and the hash levels leave.
static bool write_retail(const std::string &path, size_t mebibytes, bool padded) {
  NcchPlan app;
  place_code(&app, 768, 128, 128);  // a 4 MiB code image
  app.logo = pattern_bytes(0x2000, 13);
  app.files = {{"icon", pattern_bytes(0x36c0, 3)}, {"banner", text_bytes(0x40000, 5)}};
  uint64_t target = (uint64_t)mebibytes * MIB;
  uint64_t overhead = 32 * MIB + target / 128;
  RomfsImage fs = build_romfs(retail_tree(target > 2 * overhead ? target - overhead : overhead));
  const uint64_t child_id = RETAIL_TITLE | 0x0000000100000000ULL;
  const uint64_t manual_id = RETAIL_TITLE | 0x0000000500000000ULL;
  if (ends_with(path, ".3ds") || ends_with(path, ".cci")) {
    CciPlan card;
    card.media_id = RETAIL_TITLE;
    card.title_version = 0x0402;
    card.ncch = app;
    card.partitions = {{1, retail_manual(), manual_id}, {2, retail_child(), child_id}};
    return write_grown_card(path, card, fs, "", fs.streamed, grow_fill_noise, padded ? 1024 * MIB : 0);
  }
  CiaPlan plan;
  plan.title_id = RETAIL_TITLE;
  plan.title_version = 0x0402;
  plan.ncch = app;
  plan.contents = {ContentPlan{0, 0, 0, true, true, {}},
                   ContentPlan{1, 1, 0, true, false, build_ncch(retail_manual(), manual_id)},
                   ContentPlan{2, 2, 0, true, false, build_ncch(retail_child(), child_id)}};
  plan.meta = pattern_bytes(0x3ac0, 17);
  return write_grown_package(path, plan, fs, "", fs.streamed, grow_fill_noise);
}

// A RomFS of `count` small files in 100 folders of 10 subfolders each.
static Bytes romfs_files_package(size_t count) {
  CiaPlan plan;
  plan.title_id = 0x000400000ff3d700ULL;
  std::vector<RomfsEntry> tree;
  for (size_t i = 0; i < count; i++) {
    char name[64];
    snprintf(name, sizeof name, "area%02zu/set%zu/asset%05zu.bin", i % 100, (i / 100) % 10, i);
    tree.emplace_back(name, text_like(16 + i % 48, (uint32_t)i + 1));
  }
  plan.ncch.romfs = build_romfs(tree).bytes;
  return build_cia(plan);
}

// The boot content and `count` - 1 small data contents of 4 to 20 KiB.
static Bytes contents_package(size_t count) {
  CiaPlan plan;
  plan.title_id = 0x000400000ff3d800ULL;
  plan.contents = {ContentPlan{0, 0, 0, true, true, {}}};
  for (size_t i = 1; i < count; i++)
    plan.contents.push_back(ContentPlan{(uint32_t)i, (uint16_t)i, 0, true, false,
                                        pattern_bytes(4096 + (i * 613) % 16384, (uint8_t)i)});
  return build_cia(plan);
}

static const uint64_t SAMPLE_UPDATE = 0x0004000e0ff3d500ULL;
static const uint64_t SAMPLE_DLC = 0x0004008c0ff3d500ULL;

// The sample title's update: more code, a RomFS of the files it replaces and
// adds, and an ExHeader that carries the base's ID, as real updates do.
static Bytes update_package() {
  CiaPlan plan;
  plan.title_id = SAMPLE_UPDATE;
  plan.title_version = 0x0820;
  plan.ncch = sample_ncch();
  place_code(&plan.ncch, 7, 2, 2);
  plan.ncch.remaster_version = 0x0820;
  plan.ncch.exheader_program_id = SAMPLE_TITLE;
  plan.ncch.romfs = build_romfs({
                                    {"readme.txt", "The sample package's update.\n"},
                                    {"data/levels/level2.map", text_like(2100, 5)},
                                    {"data/levels/level3.map", text_like(1800, 6)},
                                })
                        .bytes;
  return build_cia(plan);
}

// One DLC content: a data-only NCCH with a RomFS and, for content 0, an ExeFS
// of only the icon. Optional, as every DLC content is.
static ContentPlan dlc_content(uint16_t index, bool present, uint64_t title,
                               const std::vector<RomfsEntry> &tree) {
  NcchPlan ncch = dlc_ncch(
      build_romfs(tree).bytes,
      index == 0 ? std::vector<ExefsFile>{{"icon", pattern_bytes(0x36c0, 3)}} : std::vector<ExefsFile>{});
  return ContentPlan{index, index, 0x4000, present, false, build_ncch(ncch, title)};
}

// The sample title's DLC: content 0 holds its metadata, contents 1, 2 and 5
// an item each; content 2 is listed but not stored, as a package that holds
// only some of a DLC's items.
static Bytes dlc_package() {
  CiaPlan plan;
  plan.title_id = SAMPLE_DLC;
  plan.contents = {
      dlc_content(0, true, SAMPLE_DLC, {{"content.lst", "1 bonus stage\n2 bonus sprites\n5 bonus music\n"}}),
      dlc_content(1, true, SAMPLE_DLC,
                  {{"stage/bonus.map", text_like(2400, 21)}, {"stage/bonus.txt", "A bonus stage.\n"}}),
      dlc_content(2, false, SAMPLE_DLC, {{"sprites/bonus.bin", text_like(900, 22)}}),
      dlc_content(5, true, SAMPLE_DLC,
                  {{"music/bonus.seq", text_like(1200, 23)}, {"music/empty", RomfsEntry::folder}}),
  };
  return build_cia(plan);
}

// A DLC of `count` contents, each a RomFS of one file of 1 to 64 KiB.
static Bytes dlc_contents_package(size_t count) {
  CiaPlan plan;
  plan.title_id = 0x0004008c0ff3d900ULL;
  plan.contents.clear();
  uint32_t state = 0xd1c;
  for (size_t i = 0; i < count; i++) {
    size_t size = 1024 + next(&state) % (63 * 1024 + 1);
    char name[32];
    snprintf(name, sizeof name, "item%04zu.bin", i);
    plan.contents.push_back(
        dlc_content((uint16_t)i, true, plan.title_id, {{name, text_like(size, (uint32_t)i + 1)}}));
  }
  return build_cia(plan);
}

static Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Code, rodata and data with pointers planted between them, an SMDH and a
// RomFS. The program: code 0x00100000 (3 pages), rodata 0x00103000 (1 page),
// data 0x00104000 (2 pages of initialised data, the BSS to 0x00107300, its
// pages to 0x00108000). The sample test reads each planted word back.
static Bytes sample_3dsx() {
  ThreedsxPlan plan;
  plan.extended = true;
  plan.code = code_like(0x2345, 0x3d5);
  plan.rodata = bytes_of(text_like(0x876, 7));
  plan.data = pattern_bytes(0x1100, 9);
  plan.bss = 0x2200;
  // Code to rodata and data; relative words to rodata and, bit 31 cleared, back into code.
  plant(plan, THREEDSX_CODE, 0x100, THREEDSX_ABSOLUTE, 0x00003010);
  plant(plan, THREEDSX_CODE, 0x104, THREEDSX_ABSOLUTE, 0x00004020);
  plant(plan, THREEDSX_CODE, 0x200, THREEDSX_RELATIVE, 0x00003040);
  plant(plan, THREEDSX_CODE, 0x204, THREEDSX_RELATIVE, 0x10000010);
  // Rodata to code, to the end of the BSS and to the end of the program.
  plant(plan, THREEDSX_RODATA, 0x00, THREEDSX_ABSOLUTE, 0x00000000);
  plant(plan, THREEDSX_RODATA, 0x04, THREEDSX_ABSOLUTE, 0x00001234);
  plant(plan, THREEDSX_RODATA, 0x80, THREEDSX_ABSOLUTE, 0x00007300);
  plant(plan, THREEDSX_RODATA, 0x84, THREEDSX_ABSOLUTE, 0x00008000);
  // Data to rodata and code; a relative word back to the entry point.
  plant(plan, THREEDSX_DATA, 0x000, THREEDSX_ABSOLUTE, 0x00003000);
  plant(plan, THREEDSX_DATA, 0x008, THREEDSX_ABSOLUTE, 0x00003100);
  plant(plan, THREEDSX_DATA, 0x10FC, THREEDSX_ABSOLUTE, 0x00000020);
  plant(plan, THREEDSX_DATA, 0x020, THREEDSX_RELATIVE, 0x00000000);
  plan.smdh = smdh_bytes(0x5a);
  plan.romfs = romfs_level3({
      {"readme.txt", "A 3DSX sample for orvalis-3ds.\n"},
      {"gfx/sprites.bin", text_like(1500, 11)},
      {"gfx/caf\xc3\xa9.pal", text_like(48, 12)},
      {"sound", RomfsEntry::folder},
  });
  return build_3dsx(plan);
}

// About `mebibytes` (64 by default): 32 MiB of code, 8 MiB of rodata, 8 MiB of
// data and 1 MiB of BSS, a million relocation entries of one word each, an
// SMDH and a RomFS that fills the rest. The words are set and the tables
// written directly: planting a million words one by one would be quadratic.
static Bytes large_3dsx(size_t mebibytes) {
  ThreedsxPlan plan;
  plan.extended = true;
  plan.code = code_like(32u << 20, 0x3d6);
  plan.rodata = pattern_bytes(8u << 20, 3);
  plan.data = pattern_bytes(8u << 20, 4);
  plan.bss = 1u << 20;
  const uint32_t program = (32u + 8u + 9u) << 20;  // offsets up to here are valid targets
  // Per segment and table: entries, the words the first one skips and the
  // words each later one skips. Absolute words fall on odd word positions,
  // relative ones on even positions, so that no word is planted twice.
  const struct {
    int segment, table;
    uint32_t entries, first, skip;
  } runs[] = {{THREEDSX_CODE, THREEDSX_ABSOLUTE, 500000, 15, 15},
              {THREEDSX_CODE, THREEDSX_RELATIVE, 100000, 78, 79},
              {THREEDSX_RODATA, THREEDSX_ABSOLUTE, 200000, 9, 9},
              {THREEDSX_DATA, THREEDSX_ABSOLUTE, 150000, 11, 11},
              {THREEDSX_DATA, THREEDSX_RELATIVE, 50000, 38, 39}};
  uint32_t state = 0x5eed;
  for (const auto &run : runs) {
    Bytes &bytes = run.segment == THREEDSX_CODE     ? plan.code
                   : run.segment == THREEDSX_RODATA ? plan.rodata
                                                    : plan.data;
    auto &tables = plan.tables[run.segment];
    tables.resize(2);
    std::vector<ThreedsxEntry> &entries = tables[run.table];
    for (uint32_t i = 0, word = run.first; i < run.entries; i++, word += run.skip + 1) {
      uint32_t target = next(&state) % (program / 4) * 4;
      uint32_t subtype = run.table == THREEDSX_RELATIVE ? (i & 1) << 28 : 0;
      put_le32(bytes, 4 * (size_t)word, subtype | target);
      entries.push_back({(uint16_t)(i == 0 ? run.first : run.skip), 1});
    }
  }
  plan.smdh = smdh_bytes(0x5b);
  size_t used = (48u << 20) + 4 * 1000000 + plan.smdh.size();
  size_t target = mebibytes << 20;
  size_t rest = target > used + (1u << 20) ? target - used - (512u << 10) : (1u << 20);
  std::vector<RomfsEntry> tree;
  for (size_t i = 0; i < 64; i++) {
    char name[64];
    snprintf(name, sizeof name, "levels/%02zu.map", i);
    tree.emplace_back(name, text_like(4096 + i * 97, (uint32_t)i + 1));
  }
  Bytes movie = pattern_bytes(rest, 6);
  tree.emplace_back("movie/intro.bin", std::string(movie.begin(), movie.end()));
  plan.romfs = romfs_level3(tree);
  return build_3dsx(plan);
}

static const char USAGE[] =
    "usage: orv-make-sample sample OUT.cia|OUT.3ds|OUT.cci|OUT.cxi\n"
    "       orv-make-sample large OUT.cia|OUT.3ds|OUT.cci [MiB]\n"
    "       orv-make-sample romfs-files OUT.cia [COUNT]\n"
    "       orv-make-sample contents OUT.cia [COUNT]\n"
    "       orv-make-sample retail OUT.cia|OUT.3ds|OUT.cci [MiB]\n"
    "       orv-make-sample retail-padded OUT.3ds|OUT.cci [MiB]\n"
    "       orv-make-sample update OUT.cia\n"
    "       orv-make-sample dlc OUT.cia\n"
    "       orv-make-sample dlc-contents OUT.cia [COUNT]\n"
    "       orv-make-sample 3dsx OUT.3dsx\n"
    "       orv-make-sample 3dsx-large OUT.3dsx [MiB]\n";

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    fputs(USAGE, stderr);
    return 2;
  }
  const char *kind = argv[1], *out = argv[2];
  size_t number = argc > 3 ? strtoul(argv[3], nullptr, 10) : 0;
  bool written;
  if (strcmp(kind, "sample") == 0)
    written = write_package(out, sample_package(out));
  else if (strcmp(kind, "large") == 0)
    written = write_large(out, number ? number : 480);
  else if (strcmp(kind, "retail") == 0)
    written = write_retail(out, number ? number : 3584, false);
  else if (strcmp(kind, "retail-padded") == 0 && !ends_with(out, ".cia"))
    written = write_retail(out, number ? number : 900, true);
  else if (strcmp(kind, "romfs-files") == 0)
    written = write_package(out, romfs_files_package(number ? number : 20000));
  else if (strcmp(kind, "update") == 0)
    written = write_package(out, update_package());
  else if (strcmp(kind, "dlc") == 0)
    written = write_package(out, dlc_package());
  else if (strcmp(kind, "dlc-contents") == 0 && number <= 65535)
    written = write_package(out, dlc_contents_package(number ? number : 300));
  else if (strcmp(kind, "3dsx") == 0)
    written = write_package(out, sample_3dsx());
  else if (strcmp(kind, "3dsx-large") == 0)
    written = write_package(out, large_3dsx(number ? number : 64));
  else if (strcmp(kind, "contents") == 0 && number <= 65535)
    written = write_package(out, contents_package(number ? number : 2000));
  else {
    fputs(USAGE, stderr);
    return 2;
  }
  if (!written) {
    fprintf(stderr, "orv-make-sample: cannot write %s\n", out);
    return 1;
  }
  return 0;
}
