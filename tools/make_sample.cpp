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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ctr_builder.h"
#include "grown_package.h"
#include "romfs_builder.h"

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

static const char USAGE[] =
    "usage: orv-make-sample sample OUT.cia|OUT.3ds|OUT.cci|OUT.cxi\n"
    "       orv-make-sample large OUT.cia|OUT.3ds|OUT.cci [MiB]\n"
    "       orv-make-sample romfs-files OUT.cia [COUNT]\n"
    "       orv-make-sample contents OUT.cia [COUNT]\n";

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
  else if (strcmp(kind, "romfs-files") == 0)
    written = write_package(out, romfs_files_package(number ? number : 20000));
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
