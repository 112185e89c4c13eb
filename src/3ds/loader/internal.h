// Types and operations shared by the sources of the title loader: the
// containers' readers and the extraction driver, over the output side, the
// hash trees, the passes over the input and the reader floor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ctr_loader.h"
#include "fill_workers.h"
#include "ivfc.h"
#include "output.h"
#include "passes.h"
#include "reader.h"

struct CtrFormat;

// The parts of a checked 3DSX, in file order: header with relocation headers,
// the stored segments, the relocation tables, then the SMDH and the RomFS
// (a size of 0 is an absent one).
struct CtrThreedsx {
  CtrSpan header;  // the header and the three relocation headers
  CtrSpan segments;
  CtrSpan tables;
  CtrSpan smdh;
  CtrSpan romfs;
  uint32_t sizes[3];  // code, rodata, data without the BSS: the bytes stored
  uint32_t bss;
  uint32_t counts[3][2];  // entries of the absolute and relative tables
  uint64_t skipped[3];    // bytes of each segment's later tables
};

// The validated package: what its container says of the title, and the
// buffers and spans of the container that the extraction needs.
struct CtrPackage {
  const CtrFormat *format;
  uint64_t title_id;
  uint16_t version;
  OrvCtrTitleKind kind;
  uint8_t input_hash[32];
  CtrSpan boot;      // the boot NCCH
  bool self_hashed;  // no hash outside the boot NCCH covers it: its own are all checked
  // CIA: sections, archive header and TMD.
  CtrSpan cert;
  CtrSpan ticket;
  CtrSpan tmd;
  CtrSpan meta;
  uint8_t *header;
  uint8_t *metadata;
  size_t chunks;
  size_t body;
  uint32_t boot_id;  // the boot content's ID, which names its copy in the stage
  // Cartridge image: the partitions (a size of 0 is an absent one) and their
  // NCCH content types.
  CtrSpan partitions[8];
  uint8_t partition_types[8];
  // 3DSX: its parts as checked.
  CtrThreedsx threedsx;
};

// One container the loader reads: the driver picks it by the input's suffix.
struct CtrFormat {
  OrvCtrContainer container;
  const char *name;  // as messages name the input: "CIA"
  // Validates the container and fills the package's title and boot NCCH.
  bool (*check)(CtrReader *r, CtrPackage *p);
  // Bytes a run still reads after the check (for progress), besides the
  // identity pass and the final pass over the whole input.
  uint64_t (*rest)(const CtrReader *r, const CtrPackage *p);
  // Bytes the extraction writes at most, from sizes the check held to the
  // input; it reads no more than the boot NCCH's header and ExHeader.
  bool (*space)(CtrReader *r, const CtrPackage *p, uint64_t *bytes);
  // Writes every entry of the output below `stage`, manifest.ini last.
  bool (*write)(CtrReader *r, const CtrPackage *p, const char *stage);
};
extern const CtrFormat ctr_cia_format;
extern const CtrFormat ctr_cci_format;
extern const CtrFormat ctr_cxi_format;
extern const CtrFormat ctr_3dsx_format;
// The reader of a container; CIA for ORV_CTR_NONE.
const CtrFormat *ctr_format_of(OrvCtrContainer container);
// Releases the package's buffers.
void ctr_package_free(CtrPackage *p);
// Sets the package's kind from its title ID and records the title among the
// facts; ctr_title also refuses a system title.
void ctr_title_facts(CtrReader *r, CtrPackage *p);
bool ctr_title(CtrReader *r, CtrPackage *p);

// CIA container. ctr_cia_check validates; ctr_cia_load also hashes the whole
// input into `input_hash`; ctr_cia_contents writes the container's own files.
bool ctr_cia_check(CtrReader *r, CtrPackage *p);
bool ctr_cia_load(CtrReader *r, CtrPackage *p);
bool ctr_cia_contents(CtrReader *r, const CtrPackage *p, const char *stage);

// Boot NCCH: header, ExHeader, ExeFS, code image, RomFS and manifest.
bool ctr_ncch_extract(CtrReader *r, const CtrPackage *p, const char *stage);
// The same from the boot NCCH's copy in the stage (`copy_name` below `stage`),
// which holds exactly the bytes its hashes were checked on as they were
// copied: the input is then read no more, and its final pass runs beside the
// extraction. An inspection stages nothing and reads the input again.
bool ctr_ncch_extract_staged(CtrReader *r, const CtrPackage *p, const char *stage, const char *copy_name);
// Records the fields of a 0x200-byte NCCH header among the facts.
void ctr_ncch_facts(CtrReader *r, const uint8_t *h);
// Checks every hash that the NCCH at `span` carries (ExHeader, ExeFS, logo,
// RomFS with its IVFC tree), after its header and section ranges; writes
// nothing. With `tree` given, the RomFS's hash levels are left to the caller,
// who checks them as `*tree` says (level 3's size 0: there is no RomFS).
bool ctr_ncch_verify(CtrReader *r, const CtrPackage *p, CtrSpan span, CtrIvfc *tree);
// What the extraction of the NCCH at `boot` writes at most, from its header
// and ExHeader alone: both of them, its ExeFS and RomFS regions and the
// expanded code image. A region outside the NCCH, or a code image over its
// limit, counts nothing: its own check refuses it later, with its message.
bool ctr_ncch_space(CtrReader *r, CtrSpan boot, uint64_t *bytes);

// A DLC content: a data-only NCCH at `span` (no ExHeader, no code, a RomFS),
// every hash it carries checked; its ExeFS files written into the folder
// `exefs` when given (content 0's), its RomFS tree into the new folder
// `romfs`. `first` (content 0) records its header among the facts.
bool ctr_dlc_content(CtrReader *r, const CtrPackage *p, CtrSpan span, bool first, const char *exefs,
                     const char *romfs);

// RomFS tree below "<stage>/romfs": from a region with its IVFC header, or
// from a bare level 3; or into the new folder `root` from a region.
bool ctr_romfs_extract(CtrReader *r, CtrSpan rom, const char *stage);
bool ctr_romfs_extract_into(CtrReader *r, CtrSpan rom, const char *root);
bool ctr_romfs_level3(CtrReader *r, CtrSpan level3, const char *stage);

// manifest.ini, last entry of an extraction: the title and its code image of
// `size` bytes, whose SHA-256 is taken here and kept among the facts.
struct CtrImage {
  uint32_t entry;
  uint32_t stack;
  uint32_t bss;
  OrvCtrSegmentFacts segments[3];  // text, read-only, data
  const uint8_t *digest;           // the code's SHA-256 when already taken; null: taken here
};
// manifest.ini's lines are of bounded length; this holds them all.
constexpr uint64_t CTR_MANIFEST_ROOM = 1024;
bool ctr_manifest_write(CtrReader *r, const CtrPackage *p, const char *stage, const CtrImage *image,
                        const uint8_t *code, size_t size);
// manifest.ini of a package without code (DLC): the title and `contents`, the
// present content indexes as the manifest lists them.
bool ctr_manifest_write_data(CtrReader *r, const CtrPackage *p, const char *stage, const char *contents);

// The extraction driver, with the tests' seams.
OrvCtrExtractResult ctr_extract(const char *input, const char *destination, const char *work,
                                const OrvCtrRequest *request, char **published, char *error,
                                size_t error_size, const CtrHooks *hooks);
