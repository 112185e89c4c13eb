// Builds 3DSX executables in memory for loader tests, samples and fuzz seeds.
//
// Fill a ThreedsxPlan (the defaults give a valid file: one page of code, no
// relocations), plant the words to relocate, call build_3dsx, then patch any
// field through the layout:
//
//   ThreedsxPlan plan;
//   plan.rodata = pattern_bytes(0x100, 2);
//   plant(plan, THREEDSX_RODATA, 0x10, THREEDSX_ABSOLUTE, 0x20);  // a pointer to code + 0x20
//   ThreedsxLayout at;
//   Bytes file = build_3dsx(plan, &at);
//   put_le32(file, at.count(THREEDSX_RODATA, THREEDSX_ABSOLUTE), 9);  // a count past the tables
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctr_builder.h"
#include "romfs_builder.h"

enum ThreedsxSegment { THREEDSX_CODE = 0, THREEDSX_RODATA = 1, THREEDSX_DATA = 2 };
enum ThreedsxTable { THREEDSX_ABSOLUTE = 0, THREEDSX_RELATIVE = 1 };

// One table entry: words to skip, then words to patch.
struct ThreedsxEntry {
  uint16_t skip;
  uint16_t patch;
};

struct ThreedsxPlan {
  char magic[4] = {'3', 'D', 'S', 'X'};
  uint16_t header_size = 0;  // 0: 0x20, or 0x2C with `extended`; more pads the header with zeros
  uint16_t relocation_header_size = 8;
  uint32_t version = 0;
  uint32_t flags = 0;
  Bytes code = pattern_bytes(0x1000, 1);
  Bytes rodata;
  Bytes data;  // the initialised data; the header's data size adds `bss`
  uint32_t bss = 0;
  // Each segment's tables in order: absolute, relative, then later ones. A
  // table missing here has no entries; one the relocation header has no
  // count for is not written.
  std::vector<std::vector<ThreedsxEntry>> tables[3];
  // The extended header with the SMDH and the RomFS (a bare level 3), each
  // placed after the tables when not empty.
  bool extended = false;
  Bytes smdh;
  Bytes romfs;
  Bytes trailing;  // after everything
};

// Absolute offsets of the parts of a built file; 0 for an absent SMDH or RomFS.
struct ThreedsxLayout {
  size_t relocation_headers = 0;
  size_t relocation_header_size = 0;
  size_t segments[3] = {};
  size_t tables = 0;
  size_t smdh = 0;
  size_t romfs = 0;
  // The count of table `table` in the relocation header of `segment`.
  size_t count(int segment, int table) const {
    return relocation_headers + segment * relocation_header_size + 4 * table;
  }
};

Bytes build_3dsx(const ThreedsxPlan &plan, ThreedsxLayout *layout = nullptr);

// Writes `value` (a subtype in the top four bits, an offset in the
// unrelocated layout below) at byte `at` of the segment, and extends the
// segment's table so that its entries reach that word and patch it. Words of
// one table must be planted in increasing order.
void plant(ThreedsxPlan &plan, int segment, uint32_t at, int table, uint32_t value);

// The level 3 of a RomFS built from `tree`, as a 3DSX carries it.
Bytes romfs_level3(const std::vector<RomfsEntry> &tree);
// An SMDH-sized block (0x36C0 bytes) beginning with its magic.
Bytes smdh_bytes(uint8_t seed);
