// Hash trees over the input: the blocks of one level checked against the
// level above, read by the check itself or fed by a copy; and the IVFC
// wrapper of an NCCH's RomFS.
#pragma once

#include "passes.h"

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
