// What the title loader learnt about a package, filled in as it is read, so
// that a refused package can still be described up to the check that failed.
//
// Installed as <orvalis-3ds/ctr_facts.h> (included by ctr_loader.h). Plain
// data: a run writes an OrvCtrFacts the caller owns (OrvCtrRequest::facts);
// the caller zeroes it before the run and afterwards releases its two heap
// fields, `contents` and `output`, with free(), whatever the run's result. A
// field is meaningful only once its group's bit is set in `have`.
#pragma once

#include <cstddef>
#include <cstdint>

// The containers the loader reads, chosen by the input's suffix.
enum OrvCtrContainer {
  ORV_CTR_NONE = 0,
  ORV_CTR_CIA = 1,   // ".cia"
  ORV_CTR_CCI = 2,   // cartridge image: ".3ds", ".cci"
  ORV_CTR_CXI = 3,   // executable NCCH: ".cxi"
  ORV_CTR_3DSX = 4,  // homebrew executable: ".3dsx"
};
// What a title is, from the upper half of its title ID. Zero is an
// application, so a package without a title ID (a 3DSX) reads as one.
enum OrvCtrTitleKind {
  ORV_CTR_KIND_APPLICATION = 0,  // 0x00040000
  ORV_CTR_KIND_DLP_CHILD = 1,    // 0x00040001: a download-play child
  ORV_CTR_KIND_DEMO = 2,         // 0x00040002
  ORV_CTR_KIND_UPDATE = 3,       // 0x0004000E
  ORV_CTR_KIND_DLC = 4,          // 0x0004008C: add-on content
  ORV_CTR_KIND_SYSTEM = 5,       // anything else: refused
};
// Groups of facts, set in `OrvCtrFacts::have` once their fields are filled.
enum {
  ORV_FACT_INPUT = 1 << 0,         // input_size
  ORV_FACT_CIA = 1 << 1,           // archive header fields and section sizes
  ORV_FACT_TITLE = 1 << 2,         // ticket and TMD fields
  ORV_FACT_HASH = 1 << 3,          // input_sha256
  ORV_FACT_OUTPUT = 1 << 4,        // output
  ORV_FACT_NCCH = 1 << 5,          // NCCH header fields
  ORV_FACT_EXHEADER = 1 << 6,      // ExHeader fields
  ORV_FACT_CODE = 1 << 7,          // code image sizes
  ORV_FACT_CODE_HASH = 1 << 8,     // code_sha256
  ORV_FACT_DONE = 1 << 9,          // every check passed: the totals are final
  ORV_FACT_NCSD = 1 << 10,         // cartridge image header fields and partition table
  ORV_FACT_3DSX = 1 << 11,         // 3DSX header fields, SMDH and RomFS ranges
  ORV_FACT_RELOCATIONS = 1 << 12,  // 3DSX relocation counts
  ORV_FACT_LAYOUT = 1 << 13,       // load layout without an ExHeader: entry, segments, stack, BSS
  ORV_FACT_SPACE = 1 << 14,        // space_needed
};

struct OrvCtrContentFacts {
  uint32_t id;
  uint16_t index;
  uint16_t type;
  uint64_t size;
  bool stored;    // present in the package (bitmap bit set)
  bool verified;  // its bytes matched the TMD hash
};

// One partition of a cartridge image, as its table and its NCCH header give it.
struct OrvCtrPartitionFacts {
  uint32_t offset_units;
  uint32_t size_units;
  uint64_t id;
  uint8_t fs_type;
  uint8_t crypt_type;
  bool read;  // its NCCH header was read: `content_type` holds
  uint8_t content_type;
  bool verified;  // every hash its NCCH carries matched
};

struct OrvCtrSegmentFacts {
  uint32_t address;
  uint32_t pages;
  uint32_t bytes;
};

// A 3DSX header and its relocation headers as stored; the SMDH and RomFS
// fields only with the extended header.
struct OrvCtr3dsxFacts {
  char magic[5];
  uint16_t header_size;
  uint16_t relocation_header_size;
  uint32_t version;
  uint32_t flags;
  uint32_t code_size, rodata_size, data_size, bss_size;  // data size includes the BSS
  bool extended;
  uint32_t smdh_offset, smdh_size, romfs_offset;
  uint64_t romfs_size;  // to the end of the file; 0 without a RomFS
  // Per segment (code, rodata, data): entries of the absolute and relative
  // tables, and of the later tables that are skipped.
  uint64_t relocations[3][3];
  uint64_t patched_words;  // words relocated, once the image is built
};

// Plain values as the package holds them; offsets and sizes of NCCH sections
// are in 512-byte media units, everything else in bytes.
struct OrvCtrFacts {
  unsigned have;
  OrvCtrContainer container;
  uint64_t input_size;
  // Archive header.
  uint32_t header_size;
  uint16_t cia_type;
  uint16_t cia_version;
  uint64_t cert_size, ticket_size, tmd_size, content_size, meta_size;
  // Cartridge image header; partitions whose size is 0 are absent.
  char ncsd_magic[5];
  uint32_t ncsd_image_units;
  uint64_t media_id;
  uint8_t partition_flags[8];
  uint32_t used_rom_size;
  OrvCtrPartitionFacts partitions[8];
  // Title: from the ticket and TMD of a CIA, else from the container and its NCCH.
  uint64_t title_id;
  uint64_t ticket_title_id;
  uint16_t title_version;
  OrvCtrTitleKind title_kind;
  uint64_t base_title_id;  // the base application's, for an update or DLC; else 0
  uint16_t boot_index;
  uint8_t input_sha256[32];
  // Chunk records as far as they were read; heap array, released by the caller with free.
  OrvCtrContentFacts *contents;
  size_t content_count;
  // Absolute output folder; heap text, released by the caller with free.
  char *output;
  // Bytes the extraction needs where the output goes, from the sizes the
  // container's check held to the input.
  uint64_t space_needed;
  OrvCtr3dsxFacts threedsx;
  // NCCH header.
  char ncch_magic[5];
  uint32_t ncch_units;
  uint64_t ncch_program_id;
  uint8_t platform, content_type, unit_exponent, section_flags;
  uint32_t section_offset[4], section_size[4];  // plain, logo, ExeFS, RomFS
  uint32_t exefs_hash_units, romfs_hash_units;
  // ExHeader; `segments`, `stack` and `bss` also hold a 3DSX's load layout.
  uint64_t exheader_program_id;
  bool compressed;
  OrvCtrSegmentFacts segments[3];  // text, read-only, data
  uint32_t stack, bss;
  // Code image.
  uint64_t code_stored, code_expanded, code_image;
  uint8_t code_sha256[32];
  // What was (or would be) written so far.
  uint64_t romfs_folders, romfs_files, romfs_bytes;
  uint64_t total_entries, total_bytes;
};
