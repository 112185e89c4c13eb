// Types and operations shared by the sources of the title loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ctr_loader.h"

#if defined(__GNUC__)
#define CTR_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define CTR_PRINTF(f, a)
#endif

// A byte range of the input file.
struct CtrSpan {
  uint64_t offset;
  uint64_t size;
};

struct CtrIdentity;
struct CtrRehash;
struct CtrHooks;
struct CtrRun;

// The state of one extraction: the input, the output budget and the first failure.
// With `identity` set, reads wait until that hash of the whole input has passed
// the bytes they read.
struct CtrReader {
  FILE *input;
  uint64_t size;
  uint64_t output_bytes;
  size_t entries;
  OrvCtrExtractResult result;
  char *error;
  size_t error_size;
  const CtrHooks *hooks;  // the stop flag and the test seams; may be null
  CtrIdentity *identity = nullptr;
  CtrRun *run = nullptr;           // null: files are created on disk and nothing is reported
  const char *input_name = "CIA";  // the container, as messages name the input
  CtrRehash *rehash = nullptr;     // the final pass, when begun early
};

// Where created entries go: onto the disk, or only into the inspection's record.
// Each operation runs after the budget was charged.
struct CtrBlocks;
struct CtrSink {
  bool (*write)(CtrReader *r, const char *path, const void *data, size_t size);
  // Checks the span's SHA-256 against `expected` and the blocks of `blocks`,
  // when given.
  bool (*copy)(CtrReader *r, CtrSpan span, const char *path, const uint8_t *expected,
               const CtrBlocks *blocks);
  bool (*directory)(CtrReader *r, const char *path);
};
extern const CtrSink ctr_disk_sink;
extern const CtrSink ctr_inspection_sink;

struct CtrNames;  // the inspection's record of what would exist below the stage

// What one run reports besides its result, and the sink it writes through.
struct CtrRun {
  const CtrSink *sink;
  const OrvCtrRequest *request;  // callbacks; may be null
  OrvCtrFacts *facts;            // never null inside a run
  const char *stage;             // the folder the reported paths are relative to
  CtrNames *names;               // inspection only
  uint64_t done;                 // bytes processed, for progress
  uint64_t total;                // estimate of all bytes to process
};

inline OrvCtrFacts *ctr_facts(const CtrReader *r) { return r->run ? r->run->facts : nullptr; }
// Counts processed bytes and tells the caller's progress callback.
void ctr_progress(CtrReader *r, uint64_t bytes);
// The inspection's record; released at the end of a run.
void ctr_names_free(CtrNames *names);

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
  // final pass over the whole input.
  uint64_t (*rest)(const CtrReader *r, const CtrPackage *p);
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
// Records the package's title among the facts and refuses any title but an
// application's.
bool ctr_application(CtrReader *r, const CtrPackage *p);

// Limits of one extraction. The byte bound is the larger of CTR_OUTPUT_BYTES
// and twice the input plus CTR_OUTPUT_SLACK (room for the expanded code image).
constexpr uint64_t CTR_OUTPUT_BYTES = 1073741824;
constexpr uint64_t CTR_OUTPUT_SLACK = 64ull << 20;
constexpr size_t CTR_OUTPUT_ENTRIES = 100000;
// Reads, hashes and writes move whole blocks of this size.
constexpr size_t CTR_BLOCK = 1 << 20;
// Buffers from this size on are allocated with the hint that they are filled whole.
constexpr size_t CTR_LARGE = 4 << 20;

// Reader, limits and hashing. Every operation taking a reader returns false
// after recording a failure; only the first failure of a reader counts.
bool ctr_fail(CtrReader *r, OrvCtrExtractResult code, const char *fmt, ...) CTR_PRINTF(3, 4);
bool ctr_fits(uint64_t total, uint64_t at, uint64_t size);
// True, with "extraction interrupted" recorded, once the reader's stop flag is set.
bool ctr_stopped(CtrReader *r);
bool ctr_read(CtrReader *r, CtrSpan span, uint64_t at, void *out, size_t size);
bool ctr_sha256(CtrReader *r, const void *data, size_t size, uint8_t digest[32]);
// Records that a digest could not be taken (OpenSSL ran out of memory); false.
bool ctr_digest_failed(CtrReader *r);
// The SHA-256 of a buffer taken on a thread of its own while the caller goes
// on; the buffer must not change until ctr_digest_end. Null when no thread
// could start.
struct CtrDigestJob;
CtrDigestJob *ctr_digest_start(const void *data, size_t size);
// Waits for the job (which may be null) and releases it, then gives its
// digest of `data`; without a job the digest is taken here. With `data` null
// it only waits and releases, and gives false without recording anything.
bool ctr_digest_end(CtrReader *r, CtrDigestJob *job, const void *data, size_t size, uint8_t digest[32]);
// A pass over `span`: each block read (of at most CTR_BLOCK bytes, `at` its
// place in the input) is given to `consume`, which records its own failure.
// Past one block the reads run ahead on a second thread.
typedef bool (*CtrConsume)(CtrReader *r, void *state, uint64_t at, const uint8_t *data, size_t size);
bool ctr_stream(CtrReader *r, CtrSpan span, CtrConsume consume, void *state);
bool ctr_hash(CtrReader *r, CtrSpan span, uint8_t digest[32]);
bool ctr_hash_matches(CtrReader *r, CtrSpan span, const uint8_t expected[32]);
// The final pass over the whole input, against the first pass's digest. A
// format that will read nothing below `end` again may begin it there with
// ctr_rehash_ahead: that prefix is then hashed on a second thread while the
// format writes, and the pass goes on from it after everything was read.
// Extraction only; nothing happens where no thread starts.
void ctr_rehash_ahead(CtrReader *r, uint64_t end);
bool ctr_rehash_matches(CtrReader *r, const uint8_t expected[32]);
// Waits for the passes over the input that `r` began (the identity pass and a
// final pass begun early) and releases them; the input must stay open until then.
void ctr_reader_end(CtrReader *r);
bool ctr_same_digest(const uint8_t *a, const uint8_t *b);
// The loader's large buffers (header, TMD, code, RomFS tables): null when the
// heap is exhausted, which the caller reports as "out of memory".
void *ctr_alloc(CtrReader *r, size_t size, bool zeroed);
// A digest as 64 lower-case hexadecimal digits, first byte first.
void ctr_hex(const uint8_t digest[32], char text[65]);
bool ctr_write(CtrReader *r, const char *path, const void *data, size_t size);
bool ctr_copy(CtrReader *r, CtrSpan span, const char *path, const uint8_t *expected);
// A copy that checks the blocks of a hash-tree level lying inside the span.
bool ctr_copy_blocks(CtrReader *r, CtrSpan span, const char *path, const CtrBlocks *blocks);
bool ctr_directory(CtrReader *r, const char *path);
bool ctr_name(const char *name);

// Byte-order readers; no alignment required.
inline uint16_t ctr_le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t ctr_le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint64_t ctr_le64(const uint8_t *p) {
  return (uint64_t)ctr_le32(p) | ((uint64_t)ctr_le32(p + 4) << 32);
}
inline uint16_t ctr_be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
inline uint32_t ctr_be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
inline uint64_t ctr_be64(const uint8_t *p) {
  return ((uint64_t)ctr_be32(p) << 32) | (uint64_t)ctr_be32(p + 4);
}

// CIA container. ctr_cia_check validates; ctr_cia_load also hashes the whole
// input into `input_hash`; ctr_cia_contents writes the container's own files.
bool ctr_cia_check(CtrReader *r, CtrPackage *p);
bool ctr_cia_load(CtrReader *r, CtrPackage *p);
bool ctr_cia_contents(CtrReader *r, const CtrPackage *p, const char *stage);

// The whole input's SHA-256 on a second thread, started once the container is
// valid. Its failure is reported by the first call that needs the digest, and
// only when the reader has no failure of its own. Null when no thread started.
CtrIdentity *ctr_identity_start(const CtrReader *r);
// Returns once `end` bytes from the start are hashed, or the hash has stopped.
void ctr_identity_reach(CtrIdentity *identity, uint64_t end);
// Stops the hash if it still runs and releases it; the input must stay open until then.
void ctr_identity_end(CtrIdentity *identity);
// The input's SHA-256: from the reader's identity when it has one (waiting for
// it), else the container's `input_hash`. Null after a failure.
const uint8_t *ctr_input_hash(CtrReader *r, const CtrPackage *p);

// Boot NCCH: header, ExHeader, ExeFS, code image, RomFS and manifest.
bool ctr_ncch_extract(CtrReader *r, const CtrPackage *p, const char *stage);
struct CtrIvfc;
// Records the fields of a 0x200-byte NCCH header among the facts.
void ctr_ncch_facts(CtrReader *r, const uint8_t *h);
// Checks every hash that the NCCH at `span` carries (ExHeader, ExeFS, logo,
// RomFS with its IVFC tree), after its header and section ranges; writes
// nothing. With `tree` given, the RomFS's hash levels are left to the caller,
// who checks them as `*tree` says (level 3's size 0: there is no RomFS).
bool ctr_ncch_verify(CtrReader *r, const CtrPackage *p, CtrSpan span, CtrIvfc *tree);

// The blocks of one level of a hash tree, in the input, each checked against
// its digest in the level above; a last partial block is hashed padded with zeros.
struct CtrBlocks {
  CtrSpan level;
  uint32_t shift;    // log2 of the block size, at most 20
  uint64_t digests;  // where the first block's digest is
};
// Reads the level and checks every block.
bool ctr_blocks_check(CtrReader *r, const CtrBlocks *blocks);
// The same check on bytes read by someone else (a copy): pieces of the input
// given in order, of any size, those outside the level ignored; the digests
// are compared at the end, once every byte of the level was given. Null after
// a failure (recorded).
struct CtrBlockCheck;
CtrBlockCheck *ctr_blocks_begin(CtrReader *r, const CtrBlocks *blocks);
bool ctr_blocks_feed(CtrReader *r, CtrBlockCheck *check, uint64_t at, const uint8_t *data, size_t size);
bool ctr_blocks_end(CtrReader *r, CtrBlockCheck *check);
void ctr_blocks_free(CtrBlockCheck *check);

// The IVFC wrapper of the RomFS region `rom`: where its level 3 (the RomFS
// proper) lies; and its hash tree (master hash, levels 1 and 2, level 3),
// whose master hash must lie within the first `anchored` bytes, which the
// NCCH header's superblock hash covers.
bool ctr_ivfc_level3(CtrReader *r, CtrSpan rom, CtrSpan *level3);
struct CtrIvfc {
  CtrBlocks levels[3];  // levels 1, 2 and 3
};
// The tree's header and geometry, and the place of each level.
bool ctr_ivfc_tree(CtrReader *r, CtrSpan rom, uint64_t anchored, CtrIvfc *tree);
// Levels 1 and 2 against the master hash and level 1.
bool ctr_ivfc_levels(CtrReader *r, const CtrIvfc *tree);
// The whole tree: geometry, level 3, then levels 1 and 2.
bool ctr_ivfc_verify(CtrReader *r, CtrSpan rom, uint64_t anchored);

// RomFS tree below "<stage>/romfs": from a region with its IVFC header, or
// from a bare level 3.
bool ctr_romfs_extract(CtrReader *r, CtrSpan rom, const char *stage);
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
bool ctr_manifest_write(CtrReader *r, const CtrPackage *p, const char *stage, const CtrImage *image,
                        const uint8_t *code, size_t size);

// The extraction driver with seams for tests: `before_verify`, when given, runs
// after the staging folder is filled and before the input is hashed again.
// `refuse_allocation`, when given, is asked before each of the loader's large
// buffers is allocated and makes it fail by answering true. `stop` is the flag
// of the caller's request (OrvCtrRequest::stop).
struct CtrHooks {
  void (*before_verify)(void *data, const char *stage);
  void *data;
  const volatile sig_atomic_t *stop;
  bool (*refuse_allocation)(void *data, size_t size);
};
OrvCtrExtractResult ctr_extract(const char *input, const char *destination, const char *work,
                                const OrvCtrRequest *request, char **published, char *error,
                                size_t error_size, const CtrHooks *hooks);
