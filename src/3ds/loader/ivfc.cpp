// The IVFC wrapper of an NCCH's RomFS: its header, which places level 3 (the
// RomFS proper), and its hash tree. The master hash covers the blocks of
// level 1, level 1 those of level 2 and level 2 those of level 3; a last
// partial block is hashed as a whole one, padded with zeros.
//
// Inside the region: the 0x60-byte header, the master hash, then level 3 at
// the next multiple of its block size, level 1 after level 3 at the next
// multiple of its own block size, and level 2 after level 1 likewise.
#include "ivfc.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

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

// The streaming check of one level: bytes arrive in order, in pieces of any
// size; each block is hashed once it is whole (the last one once the level
// ends, padded with zeros), and the digests so made are hashed in turn. At
// the end that digest of digests is compared with the digest of the level
// above's own digests, which are equal exactly when every block matches.
// The level above is read only then: it often lies at the input's end, and
// what is read must have been passed by the hash of the whole input first.
struct CtrBlockCheck {
  CtrBlocks blocks;
  size_t block;
  uint64_t fed;      // bytes of the level received
  uint8_t *pending;  // a block not yet whole
  size_t pending_size;
  EVP_MD_CTX *context;  // one block's digest
  EVP_MD_CTX *chain;    // the digest of the blocks' digests
  EVP_MD *sha256;
};

CtrBlockCheck *ctr_blocks_begin(CtrReader *r, const CtrBlocks *blocks) {
  CtrBlockCheck *c = (CtrBlockCheck *)calloc(1, sizeof *c);
  if (c) {
    c->blocks = *blocks;
    c->block = (size_t)1 << blocks->shift;
    c->pending = (uint8_t *)ctr_alloc(r, c->block, false);
    c->context = EVP_MD_CTX_new();
    c->chain = EVP_MD_CTX_new();
    // Fetched once: each block's digest then starts without a look-up.
    c->sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  }
  if (!c || !c->pending) {
    ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "out of memory");
  } else if (!c->context || !c->chain || !c->sha256 ||
             EVP_DigestInit_ex2(c->chain, c->sha256, nullptr) != 1) {
    ctr_digest_failed(r);
  } else {
    return c;
  }
  ctr_blocks_free(c);
  return nullptr;
}

void ctr_blocks_free(CtrBlockCheck *c) {
  if (!c) return;
  EVP_MD_free(c->sha256);
  EVP_MD_CTX_free(c->chain);
  EVP_MD_CTX_free(c->context);
  free(c->pending);
  free(c);
}

// The next block, `data` of `block` bytes: its digest joins the chain.
static bool hash_block(CtrReader *r, CtrBlockCheck *c, const uint8_t *data) {
  uint8_t digest[DIGEST];
  if (EVP_DigestInit_ex2(c->context, c->sha256, nullptr) != 1 ||
      EVP_DigestUpdate(c->context, data, c->block) != 1 ||
      EVP_DigestFinal_ex(c->context, digest, nullptr) != 1 || EVP_DigestUpdate(c->chain, digest, DIGEST) != 1)
    return ctr_digest_failed(r);
  return true;
}

bool ctr_blocks_feed(CtrReader *r, CtrBlockCheck *c, uint64_t at, const uint8_t *data, size_t size) {
  // Only the part inside the level counts; pieces must come in order.
  const CtrSpan level = c->blocks.level;
  uint64_t from = at > level.offset ? at : level.offset;
  uint64_t to = at + size < level.offset + level.size ? at + size : level.offset + level.size;
  if (from >= to) return true;
  if (from != level.offset + c->fed) return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot copy archive section");
  data += from - at;
  size_t left = (size_t)(to - from);
  c->fed += left;
  while (left != 0) {
    if (c->pending_size == 0 && left >= c->block) {
      if (!hash_block(r, c, data)) return false;
      data += c->block;
      left -= c->block;
      continue;
    }
    size_t take = c->block - c->pending_size < left ? c->block - c->pending_size : left;
    memcpy(c->pending + c->pending_size, data, take);
    c->pending_size += take;
    data += take;
    left -= take;
    if (c->pending_size == c->block) {
      c->pending_size = 0;
      if (!hash_block(r, c, c->pending)) return false;
    }
  }
  if (c->fed == level.size && c->pending_size != 0) {
    memset(c->pending + c->pending_size, 0, c->block - c->pending_size);
    c->pending_size = 0;
    return hash_block(r, c, c->pending);
  }
  return true;
}

bool ctr_blocks_end(CtrReader *r, CtrBlockCheck *c) {
  // The level lies inside what was given, so all of it has come.
  if (c->fed != c->blocks.level.size) return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot copy archive section");
  uint8_t chained[DIGEST];
  if (EVP_DigestFinal_ex(c->chain, chained, nullptr) != 1) return ctr_digest_failed(r);
  uint64_t count = (c->blocks.level.size + c->block - 1) >> c->blocks.shift;
  return ctr_hash_matches(r, CtrSpan{c->blocks.digests, DIGEST * count}, chained);
}

static bool feed_block(CtrReader *r, void *check, uint64_t at, const uint8_t *data, size_t size) {
  return ctr_blocks_feed(r, (CtrBlockCheck *)check, at, data, size);
}

bool ctr_blocks_check(CtrReader *r, const CtrBlocks *blocks) {
  CtrBlockCheck *c = ctr_blocks_begin(r, blocks);
  bool ok = c && ctr_stream(r, blocks->level, feed_block, c) && ctr_blocks_end(r, c);
  ctr_blocks_free(c);
  return ok;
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

bool ctr_ivfc_tree(CtrReader *r, CtrSpan rom, uint64_t anchored, CtrIvfc *tree) {
  uint8_t header[HEADER_SIZE];
  Level levels[3] = {};
  if (!read_header(r, rom, header, &levels[2])) return false;
  if (HEADER_SIZE + (uint64_t)ctr_le32(header + MASTER_SIZE) > anchored)
    return format(r, "invalid RomFS superblock hash/range");
  if (!place_levels(r, rom, header, levels)) return false;
  // The master hash after the header covers level 1; each level the next.
  uint64_t hashes = HEADER_SIZE;
  for (int i = 0; i < 3; i++) {
    tree->levels[i] =
        CtrBlocks{CtrSpan{rom.offset + levels[i].at, levels[i].size}, levels[i].shift, rom.offset + hashes};
    hashes = levels[i].at;
  }
  return true;
}

bool ctr_ivfc_levels(CtrReader *r, const CtrIvfc *tree) {
  return ctr_blocks_check(r, &tree->levels[0]) && ctr_blocks_check(r, &tree->levels[1]);
}

// Level 3 first: it comes first in the input, so its reads follow the hash of
// the whole input closely, where levels 1 and 2 after it would wait for all of it.
bool ctr_ivfc_verify(CtrReader *r, CtrSpan rom, uint64_t anchored) {
  CtrIvfc tree;
  return ctr_ivfc_tree(r, rom, anchored, &tree) && ctr_blocks_check(r, &tree.levels[2]) &&
         ctr_ivfc_levels(r, &tree);
}
