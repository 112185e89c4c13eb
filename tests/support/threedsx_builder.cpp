/*
 * Turns a plan into the bytes of a 3DSX file and reports where each part landed. plant puts a word
 * into a segment and records it in a relocation table, which needs rising addresses within each
 * table. build_3dsx then writes the header and relocation counts, the three segments, the tables
 * and the optional parts in that order, taking each place from the current length of the output.
 */
#include "threedsx_builder.h"

#include <cstdlib>

static size_t words_reached(const std::vector<ThreedsxEntry> &table) {
  size_t words = 0;
  for (const ThreedsxEntry &e : table) words += e.skip + e.patch;
  return words;
}

void plant(ThreedsxPlan &plan, int segment, uint32_t at, int table, uint32_t value) {
  Bytes &bytes = segment == THREEDSX_CODE ? plan.code : segment == THREEDSX_RODATA ? plan.rodata : plan.data;
  put_le32(bytes, at, value);
  auto &tables = plan.tables[segment];
  if (tables.size() <= (size_t)table) tables.resize(table + 1);
  std::vector<ThreedsxEntry> &entries = tables[table];
  // Entries count 4-byte words, so the skips and patches so far add up to the position already
  // reached. For an address of 12 with 1 word reached, the skip is 3 - 1 = 2.
  size_t reached = words_reached(entries);
  if (at % 4 != 0 || at / 4 < reached) abort();  // planted out of order
  size_t skip = at / 4 - reached;
  // A word right after the last patched one lengthens that run, as long as its 16-bit count has
  // room.
  if (skip == 0 && !entries.empty() && entries.back().patch != 0 && entries.back().patch < 0xFFFF) {
    entries.back().patch++;
    return;
  }
  // A skip too large for 16 bits is split: 70000 words become {65535, 0} and then {4465, 1}.
  for (; skip > 0xFFFF; skip -= 0xFFFF) entries.push_back({0xFFFF, 0});
  entries.push_back({(uint16_t)skip, 1});
}

Bytes build_3dsx(const ThreedsxPlan &plan, ThreedsxLayout *layout) {
  ThreedsxLayout at;
  const size_t header_size = plan.header_size ? plan.header_size : plan.extended ? 0x2C : 0x20;
  const size_t relocation_size = plan.relocation_header_size;
  Bytes b(header_size + 3 * relocation_size, 0);
  for (int i = 0; i < 4; i++) b[i] = (uint8_t)plan.magic[i];
  put_le16(b, 0x04, (uint16_t)header_size);
  put_le16(b, 0x06, (uint16_t)relocation_size);
  put_le32(b, 0x08, plan.version);
  put_le32(b, 0x0C, plan.flags);
  put_le32(b, 0x10, (uint32_t)plan.code.size());
  put_le32(b, 0x14, (uint32_t)plan.rodata.size());
  // This size field includes the BSS, but only the data's own bytes are stored in the file.
  put_le32(b, 0x18, (uint32_t)plan.data.size() + plan.bss);
  put_le32(b, 0x1C, plan.bss);
  at.relocation_headers = header_size;
  at.relocation_header_size = relocation_size;
  const size_t tables = relocation_size / 4;
  for (int s = 0; s < 3; s++)
    for (size_t t = 0; t < tables && t < plan.tables[s].size(); t++)
      put_le32(b, at.count(s, (int)t), (uint32_t)plan.tables[s][t].size());

  const Bytes *segments[3] = {&plan.code, &plan.rodata, &plan.data};
  for (int s = 0; s < 3; s++) {
    at.segments[s] = b.size();
    b.insert(b.end(), segments[s]->begin(), segments[s]->end());
  }
  at.tables = b.size();
  for (int s = 0; s < 3; s++) {
    for (size_t t = 0; t < tables && t < plan.tables[s].size(); t++) {
      for (const ThreedsxEntry &e : plan.tables[s][t]) {
        b.push_back((uint8_t)e.skip);
        b.push_back((uint8_t)(e.skip >> 8));
        b.push_back((uint8_t)e.patch);
        b.push_back((uint8_t)(e.patch >> 8));
      }
    }
  }
  if (plan.extended) {
    if (!plan.smdh.empty()) {
      // The offset is taken before the bytes are appended, so it names their start.
      at.smdh = b.size();
      put_le32(b, 0x20, (uint32_t)at.smdh);
      put_le32(b, 0x24, (uint32_t)plan.smdh.size());
      b.insert(b.end(), plan.smdh.begin(), plan.smdh.end());
    }
    if (!plan.romfs.empty()) {
      at.romfs = b.size();
      put_le32(b, 0x28, (uint32_t)at.romfs);
      b.insert(b.end(), plan.romfs.begin(), plan.romfs.end());
    }
  }
  b.insert(b.end(), plan.trailing.begin(), plan.trailing.end());
  if (layout) *layout = at;
  return b;
}

Bytes romfs_level3(const std::vector<RomfsEntry> &tree) {
  RomfsImage image = build_romfs(tree);
  // Leaves out the IVFC header, master hash and hash levels around level 3.
  return Bytes(image.bytes.begin() + (long)image.level3,
               image.bytes.begin() + (long)(image.level3 + image.level3_size));
}

Bytes smdh_bytes(uint8_t seed) {
  Bytes smdh = pattern_bytes(0x36C0, seed);
  smdh[0] = 'S', smdh[1] = 'M', smdh[2] = 'D', smdh[3] = 'H';
  return smdh;
}
