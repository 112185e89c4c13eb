// The IVFC wrapper of an NCCH's RomFS: its header, which places level 3 (the
// RomFS proper), and its hash tree. The master hash covers the blocks of
// level 1, level 1 those of level 2 and level 2 those of level 3; a last
// partial block is hashed as a whole one, padded with zeros.
//
// Inside the region: the 0x60-byte header, the master hash, then level 3 at
// the next multiple of its block size, level 1 after level 3 at the next
// multiple of its own block size, and level 2 after level 1 likewise.
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "common.h"
#include "internal.h"

static const uint32_t IVFC_MAGIC = 0x43465649;
static const uint32_t IVFC_VERSION = 0x10000;
static const size_t HEADER_SIZE = 0x60;
static const size_t MASTER_SIZE = 0x08;
static const uint32_t MASTER_LIMIT = 0x1000000;
// Level descriptors: u64 logical offset, u64 size, u32 log2 of the block size.
static const size_t LEVEL_FIELDS[3] = {0x0C, 0x24, 0x3C};
static const uint32_t SHIFT_MIN = 9;
static const uint32_t SHIFT_MAX = 20;
static const size_t DIGEST = 32;

struct Level {
  uint64_t at;  // from the start of the region
  uint64_t size;
  uint32_t shift;
};

static bool format(CtrReader *r, const char *message) {
  return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "%s", message);
}

static uint64_t align_to(uint64_t value, uint32_t shift) {
  uint64_t block = (uint64_t)1 << shift;
  return (value + block - 1) / block * block;
}

static uint64_t blocks(const Level &level) {
  return (level.size + ((uint64_t)1 << level.shift) - 1) >> level.shift;
}

static Level level_of(const uint8_t *header, int i) {
  const uint8_t *d = header + LEVEL_FIELDS[i];
  return Level{0, ctr_le64(d + 8), ctr_le32(d + 16)};
}

// The header and level 3's place: enough for the RomFS walk.
static bool read_header(CtrReader *r, CtrSpan rom, uint8_t header[HEADER_SIZE], Level *level3) {
  if (!ctr_read(r, rom, 0, header, HEADER_SIZE)) return false;
  if (ctr_le32(header) != IVFC_MAGIC || ctr_le32(header + 0x04) != IVFC_VERSION)
    return ctr_fail(r, ORV_CTR_EXTRACT_UNSUPPORTED, "unsupported RomFS IVFC format");
  uint32_t master = ctr_le32(header + MASTER_SIZE);
  *level3 = level_of(header, 2);
  if (master == 0 || master > MASTER_LIMIT || master % DIGEST != 0 || level3->shift < SHIFT_MIN ||
      level3->shift > SHIFT_MAX)
    return format(r, "invalid RomFS IVFC geometry");
  level3->at = align_to(HEADER_SIZE + (uint64_t)master, level3->shift);
  if (level3->size == 0 || !ctr_fits(rom.size, level3->at, level3->size))
    return format(r, "RomFS level 3 exceeds section");
  return true;
}

bool ctr_ivfc_level3(CtrReader *r, CtrSpan rom, CtrSpan *level3) {
  uint8_t header[HEADER_SIZE];
  Level level = {};
  if (!read_header(r, rom, header, &level)) return false;
  *level3 = CtrSpan{rom.offset + level.at, level.size};
  return true;
}

// Every block of `level` against the digests that start at `hashes`, both
// read piece by piece: a piece is whole blocks (a block is at most 1 MiB).
static bool check_level(CtrReader *r, CtrSpan rom, uint64_t hashes, const Level &level, uint8_t *data,
                        uint8_t *expected, EVP_MD_CTX *context, const EVP_MD *sha256) {
  const size_t block = (size_t)1 << level.shift;
  for (uint64_t at = 0; at < level.size;) {
    size_t take = level.size - at < CTR_BLOCK ? (size_t)(level.size - at) : CTR_BLOCK;
    size_t padded = (size_t)align_to(take, level.shift);
    size_t count = padded >> level.shift;
    if (!ctr_read(r, rom, level.at + at, data, take) ||
        !ctr_read(r, rom, hashes + DIGEST * (at >> level.shift), expected, DIGEST * count))
      return false;
    memset(data + take, 0, padded - take);
    for (size_t k = 0; k < count; k++) {
      uint8_t digest[DIGEST];
      if (EVP_DigestInit_ex2(context, sha256, nullptr) != 1 ||
          EVP_DigestUpdate(context, data + k * block, block) != 1 ||
          EVP_DigestFinal_ex(context, digest, nullptr) != 1)
        return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "SHA-256 failed (out of memory)");
      if (!ctr_same_digest(digest, expected + DIGEST * k))
        return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "archive SHA-256 mismatch");
    }
    at += take;
  }
  return true;
}

// Places levels 1 and 2 after level 3 and checks that each hash level has a
// digest for every block of the level it covers.
static bool place_levels(CtrReader *r, CtrSpan rom, const uint8_t *header, Level levels[3]) {
  uint32_t master = ctr_le32(header + MASTER_SIZE);
  uint64_t end = levels[2].at + levels[2].size;
  for (int i = 0; i < 2; i++) {
    levels[i] = level_of(header, i);
    // Sizes no larger than the region keep every sum below far from wrapping.
    if (levels[i].shift < SHIFT_MIN || levels[i].shift > SHIFT_MAX || levels[i].size == 0 ||
        levels[i].size > rom.size)
      return format(r, "invalid RomFS IVFC level range");
    levels[i].at = align_to(end, levels[i].shift);
    if (!ctr_fits(rom.size, levels[i].at, levels[i].size)) return format(r, "invalid RomFS IVFC level range");
    end = levels[i].at + levels[i].size;
  }
  if (DIGEST * blocks(levels[0]) > master || DIGEST * blocks(levels[1]) > levels[0].size ||
      DIGEST * blocks(levels[2]) > levels[1].size)
    return format(r, "invalid RomFS IVFC level range");
  return true;
}

bool ctr_ivfc_verify(CtrReader *r, CtrSpan rom, uint64_t anchored) {
  uint8_t header[HEADER_SIZE];
  Level levels[3] = {};
  if (!read_header(r, rom, header, &levels[2])) return false;
  if (HEADER_SIZE + (uint64_t)ctr_le32(header + MASTER_SIZE) > anchored)
    return format(r, "invalid RomFS superblock hash/range");
  if (!place_levels(r, rom, header, levels)) return false;
  uint8_t *data = (uint8_t *)ctr_alloc(r, CTR_BLOCK, false);
  // A piece of 1 MiB in blocks of 512 bytes has 2048 digests.
  uint8_t *expected = (uint8_t *)ctr_alloc(r, DIGEST * (CTR_BLOCK >> SHIFT_MIN), false);
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  // Fetched once: each block's digest then starts without a look-up.
  EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  bool ok;
  if (!data || !expected) {
    ok = ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "out of memory");
  } else if (!context || !sha256) {
    ok = ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "SHA-256 failed (out of memory)");
  } else {
    // Each level is checked against a level already checked: the master hash
    // itself is covered by the RomFS superblock hash of the NCCH header.
    ok = check_level(r, rom, HEADER_SIZE, levels[0], data, expected, context, sha256) &&
         check_level(r, rom, levels[0].at, levels[1], data, expected, context, sha256) &&
         check_level(r, rom, levels[1].at, levels[2], data, expected, context, sha256);
  }
  EVP_MD_free(sha256);
  EVP_MD_CTX_free(context);
  free(expected);
  free(data);
  return ok;
}
