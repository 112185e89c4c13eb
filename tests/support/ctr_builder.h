// Builds decrypted application CIA packages in memory for loader tests.
//
// Fill a CiaPlan (the defaults give a valid package whose only content, index
// 0 and ID 0, is the boot NCCH), call build_cia, then patch any field through
// the layout's absolute offsets and call refresh_hashes to recompute the
// hashes above the patch:
//
//   CiaLayout at;
//   Bytes cia = build_cia(CiaPlan{}, &at);
//   put_be16(cia, at.tmd_body + 0x9E, 0);  // TMD content count 0 ...
//   refresh_hashes(cia, at, Refresh::tmd);  // ... hashes fixed
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "internal.h"

typedef std::vector<uint8_t> Bytes;

// A byte range of a built image: absolute offset and size.
struct Place {
  size_t offset = 0;
  size_t size = 0;
};

struct SegmentPlan {
  uint32_t address;
  uint32_t pages;
  uint32_t bytes;
};

struct ExefsFile {
  std::string name;  // up to 8 bytes
  Bytes data;
};

// Deterministic filler bytes that also compress well.
Bytes pattern_bytes(size_t size, uint8_t seed = 0);

struct NcchPlan {
  // Header. Program IDs of 0 take the package's title ID.
  char magic[4] = {'N', 'C', 'C', 'H'};
  uint64_t program_id = 0;
  uint8_t platform = 1;
  uint8_t content_type = 0x02;
  uint8_t unit_exponent = 0;
  uint8_t flags = 0x04;  // 0x02 (no RomFS) is added when `romfs` is empty
  // ExHeader. The defaults fit the default code: three pages, all of them needed.
  SegmentPlan text{0x00100000, 1, 0x1000};
  SegmentPlan ro{0x00101000, 1, 0x1000};
  SegmentPlan data{0x00102000, 1, 0x1000};
  uint32_t stack = 0x4000;
  uint32_t bss = 0x1000;
  uint64_t exheader_program_id = 0;
  uint16_t remaster_version = 0;
  // A data NCCH (a cartridge's manual, say) has neither: no ExHeader, no ExeFS.
  bool exheader = true;
  bool exefs = true;
  // ExeFS: `code` is entry 0 (".code"), then `files`, each at a 0x200-aligned offset.
  Bytes code = pattern_bytes(0x3000);
  bool code_entry = true;   // false: no ".code" entry (a DLC's ExeFS)
  bool compressed = false;  // ExHeader flag: `code` is already a BLZ file
  bool compress = false;    // BLZ-encode `code` (keeping `compress_head` bytes plain); sets the flag
  size_t compress_head = 0;
  std::vector<ExefsFile> files = {{"icon", pattern_bytes(0x240, 7)}};
  uint32_t exefs_hash_units = 1;  // media units of the ExeFS covered by the superblock hash
  // Optional regions, each padded to whole media units: plain and logo between
  // the ExHeader and the ExeFS, RomFS (a complete region image) after the ExeFS.
  // The header holds the logo region's hash.
  Bytes plain;
  Bytes logo;
  Bytes romfs;
  uint32_t romfs_hash_units = 0;  // 0: the IVFC header and master hash, rounded up to units
};

// Absolute places inside the built bytes.
struct NcchLayout {
  Place ncch;       // the whole NCCH
  size_t header;    // 0x200-byte header
  size_t exheader;  // 0x800-byte ExHeader (none: SIZE_MAX)
  Place plain, logo, exefs, romfs;
  std::vector<Place> exefs_files;  // entry i's data (entry 0 is .code, stored form)
};

struct ContentPlan {
  uint32_t id = 0;
  uint16_t index = 0;
  uint16_t type = 0;    // bit 0: encrypted
  bool present = true;  // stored in the file and set in the bitmap
  bool ncch = false;    // the content is the NCCH built from CiaPlan::ncch (else `data`)
  Bytes data;
};

struct InfoPlan {
  uint16_t first;
  uint16_t count;
};

struct CiaPlan {
  uint32_t header_size = 0x2020;
  uint16_t type = 0;
  uint16_t version = 0;
  Bytes cert = pattern_bytes(0x300, 1);
  uint32_t ticket_signature = 0x00010004;  // any of 0x00010000 to 0x00010005
  uint32_t tmd_signature = 0x00010004;
  uint64_t title_id = 0x0004000000ABC000;
  uint64_t ticket_title_id = 0;  // 0: `title_id`
  uint16_t title_version = 0x0010;
  uint32_t rights_size = 0xAC;  // ticket content index size; the ticket ends with it
  size_t tmd_padding = 0;       // bytes after the chunk records
  uint16_t boot_index = 0;
  std::vector<ContentPlan> contents = {ContentPlan{0, 0, 0, true, true, {}}};
  std::vector<InfoPlan> infos;  // empty: one record over every chunk record
  NcchPlan ncch;
  Bytes meta;      // empty: no meta section
  Bytes trailing;  // after the last section
};

struct CiaLayout {
  Place cert, ticket, tmd, content, meta;  // sections; the header is at 0
  size_t ticket_body = 0;                  // absolute
  size_t tmd_body = 0;                     // absolute
  std::vector<Place> contents;             // per ContentPlan; offset SIZE_MAX when absent
  bool has_ncch = false;
  NcchLayout ncch;                                                    // absolute, when a content is the NCCH
  size_t info(size_t i) const { return tmd_body + 0xC4 + 36 * i; }    // content-info record i
  size_t chunk(size_t j) const { return tmd_body + 0x9C4 + 48 * j; }  // chunk record j
  size_t bitmap(uint16_t index) const { return 0x20 + (index >> 3); }
};

// A cartridge image: the NCSD header and card info in front of partition 0
// (the NCCH of `ncch`), then any further partitions, then `trailing` bytes
// (the padding of a card dump that is not trimmed).
struct CciPartitionPlan {
  int index;  // 1 to 7
  NcchPlan ncch;
  uint64_t program_id;  // of its NCCH, and its partition ID
};

struct CciPlan {
  uint64_t media_id = 0x0004000000ABC000;
  uint16_t title_version = 0;
  uint32_t header_units = 0x20;  // partition 0 starts after this many media units
  uint32_t image_units = 0;      // 0: the smallest power of two that holds the image
  NcchPlan ncch;
  std::vector<CciPartitionPlan> partitions;
  Bytes trailing;
};

struct CciLayout {
  Place partitions[8];  // absolute; size 0 where absent
  NcchLayout ncch[8];   // absolute, per present partition
};

// A data NCCH, as a cartridge's manual: no ExHeader, no ExeFS, only `romfs`.
NcchPlan data_ncch(const Bytes &romfs);
// A DLC content: a data NCCH whose ExeFS, when `files` are given, holds only them.
NcchPlan dlc_ncch(const Bytes &romfs, const std::vector<ExefsFile> &files = {});

Bytes build_cia(const CiaPlan &plan, CiaLayout *layout = nullptr);
Bytes build_ncch(const NcchPlan &plan, uint64_t title_id, NcchLayout *layout = nullptr);
Bytes build_cci(const CciPlan &plan, CciLayout *layout = nullptr);
// An NCCH layout moved `by` bytes further into a file.
NcchLayout moved(NcchLayout layout, size_t by);

// The lowest level patched: everything from there up is recomputed.
// ncch: ExeFS file hashes (from the entries as they stand, when in range), ExeFS
// and RomFS superblock hashes, ExHeader hash; contents: each present content's
// chunk hash over its built place; tmd: content-info hashes (records as they
// stand) and the hash of the content-info table.
enum class Refresh { tmd, contents, ncch };
void refresh_hashes(Bytes &bytes, const CiaLayout &layout, Refresh from);
void refresh_ncch_hashes(Bytes &bytes, const NcchLayout &layout);

void put_le16(Bytes &b, size_t at, uint16_t v);
void put_le32(Bytes &b, size_t at, uint32_t v);
void put_le64(Bytes &b, size_t at, uint64_t v);
void put_be16(Bytes &b, size_t at, uint16_t v);
void put_be32(Bytes &b, size_t at, uint32_t v);
void put_be64(Bytes &b, size_t at, uint64_t v);
Bytes sha256_of(const uint8_t *data, size_t size);

// A file opened as the input of a zeroed loader reader with a 512-byte message buffer.
struct InputFile {
  FILE *file = nullptr;
  CtrReader reader{};
  char error[512] = {};
  explicit InputFile(const std::string &path);
  ~InputFile();
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;
};

// Writes `bytes` to a new file at `path`; false on failure.
bool write_package(const std::string &path, const Bytes &bytes);
