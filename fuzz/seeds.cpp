// Writes the seed inputs of every fuzz target from the test-package builder:
//   orv-fuzz-seeds FOLDER   makes FOLDER/{blz,cia,ncch,romfs,extract,cci,ivfc,threedsx}/...
#include <cstdio>
#include <string>
#include <vector>

#include "blz_encoder.h"
#include "common.h"
#include "ctr_builder.h"
#include "romfs_builder.h"
#include "threedsx_builder.h"

static bool put(const std::string &folder, const std::string &name, const Bytes &bytes) {
  if (orv_mkdirs(folder.c_str()) != 0) return false;
  return write_package(folder + "/" + name, bytes);
}

static Bytes romfs_tree() {
  return build_romfs({{"a.txt", "alpha"},
                      {"sub/deeper/b.bin", std::string(700, 'b')},
                      {"sub/empty.dat", ""},
                      {"caf\xc3\xa9/\xe6\x97\xa5", "pair"},
                      {"nothing", RomfsEntry::folder}})
      .bytes;
}

// Compressed code, a nested RomFS, two stored contents and an absent one, a meta section.
static CiaPlan representative() {
  CiaPlan plan;
  plan.ncch.text = {0x00100000, 3, 0x2ff0};
  plan.ncch.ro = {0x00103000, 1, 0x800};
  plan.ncch.data = {0x00104000, 2, 0x1100};
  plan.ncch.code = pattern_bytes(0x5100, 0x21);
  plan.ncch.compress = true;
  plan.ncch.files = {{"icon", pattern_bytes(0x40, 7)}, {"banner", pattern_bytes(0x23, 8)}};
  plan.ncch.romfs = romfs_tree();
  plan.meta = pattern_bytes(0x400, 4);
  plan.contents = {ContentPlan{0x00000000, 0, 0, true, true, {}},
                   ContentPlan{0x0000000a, 1, 0, false, false, pattern_bytes(0x100, 2)},
                   ContentPlan{0x12345678, 2, 0, true, false, pattern_bytes(0x177, 3)}};
  return plan;
}

// Blocks of 512 bytes, so that a small RomFS has several.
static RomfsOptions small_blocks() {
  RomfsOptions options;
  options.shift = 9;
  return options;
}

// A card with a logo, a RomFS of several blocks and a manual partition.
static CciPlan card() {
  CciPlan plan;
  plan.title_version = 3;
  plan.header_units = 2;
  plan.ncch.logo = pattern_bytes(0x200, 5);
  plan.ncch.romfs =
      build_romfs({{"a.txt", "alpha"}, {"b.bin", std::string(5000, 'b')}}, small_blocks()).bytes;
  plan.partitions = {{1, data_ncch(build_romfs({{"m", "manual"}}).bytes), plan.media_id + 1}};
  return plan;
}

// Every part and every kind of relocation: absolute and relative words in
// each segment, a prel31 word, a later table, the extended header with an
// SMDH and a RomFS, and a BSS past the initialised data.
static ThreedsxPlan rich_3dsx() {
  ThreedsxPlan plan;
  plan.extended = true;
  plan.relocation_header_size = 12;
  plan.code = pattern_bytes(0x1100, 1);
  plan.rodata = pattern_bytes(0x300, 2);
  plan.data = pattern_bytes(0x240, 3);
  plan.bss = 0x1800;
  plant(plan, THREEDSX_CODE, 0x10, THREEDSX_ABSOLUTE, 0x2010);
  plant(plan, THREEDSX_CODE, 0x14, THREEDSX_ABSOLUTE, 0x3000);
  plant(plan, THREEDSX_CODE, 0x40, THREEDSX_RELATIVE, 0x10000004);
  plant(plan, THREEDSX_RODATA, 0x00, THREEDSX_ABSOLUTE, 0x0100);
  plant(plan, THREEDSX_RODATA, 0x08, THREEDSX_RELATIVE, 0x3040);
  plant(plan, THREEDSX_DATA, 0x00, THREEDSX_ABSOLUTE, 0x2000);
  plant(plan, THREEDSX_DATA, 0x20, THREEDSX_RELATIVE, 0x0000);
  plan.tables[THREEDSX_CODE].resize(3);
  plan.tables[THREEDSX_CODE][2] = {{1, 2}};
  plan.smdh = pattern_bytes(0x200, 4);
  plan.romfs =
      romfs_level3({{"a.txt", "alpha"}, {"sub/b.bin", std::string(300, 'b')}, {"none", RomfsEntry::folder}});
  return plan;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: orv-fuzz-seeds FOLDER\n", stderr);
    return 2;
  }
  std::string out = argv[1];
  bool ok = true;

  CiaPlan plain;
  CiaPlan rich = representative();
  CiaPlan padded;
  padded.tmd_padding = 0x40;
  padded.trailing = pattern_bytes(0x30, 9);
  ok &= put(out + "/extract", "plain.cia", build_cia(plain));
  ok &= put(out + "/extract", "representative.cia", build_cia(rich));
  ok &= put(out + "/cia", "plain.cia", build_cia(plain));
  ok &= put(out + "/cia", "representative.cia", build_cia(rich));
  ok &= put(out + "/cia", "padded.cia", build_cia(padded));

  ok &= put(out + "/ncch", "plain.app", build_ncch(plain.ncch, plain.title_id));
  ok &= put(out + "/ncch", "representative.app", build_ncch(rich.ncch, rich.title_id));

  CciPlan small_card;
  small_card.header_units = 1;
  ok &= put(out + "/cci", "plain.3ds", build_cci(small_card));
  ok &= put(out + "/cci", "card.3ds", build_cci(card()));
  ok &= put(out + "/ivfc", "tree.bin", romfs_tree());
  ok &= put(out + "/ivfc", "blocks.bin",
            build_romfs({{"b.bin", std::string(3000, 'b')}}, small_blocks()).bytes);

  ok &= put(out + "/romfs", "tree.bin", romfs_tree());
  ok &= put(out + "/romfs", "empty.bin", build_romfs({}).bytes);

  for (size_t size : {300, 700, 5000}) {
    Bytes code = pattern_bytes(size, (uint8_t)size);
    ok &= put(out + "/blz", "code" + std::to_string(size) + ".bin", blz_encode(code, size / 4));
  }
  ThreedsxPlan minimal;
  ok &= put(out + "/threedsx", "minimal.3dsx", build_3dsx(minimal));
  ok &= put(out + "/threedsx", "rich.3dsx", build_3dsx(rich_3dsx()));
  if (!ok) fputs("orv-fuzz-seeds: cannot write the seeds\n", stderr);
  return ok ? 0 : 1;
}
