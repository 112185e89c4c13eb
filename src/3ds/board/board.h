// Board model: the Old 3DS and New 3DS profiles, their physical memory maps,
// and a small powered, ticking board record.
#pragma once

#include <cstddef>
#include <cstdint>

enum OrvCtrModel { ORV_CTR_OLD = 0, ORV_CTR_NEW = 1 };

enum OrvCtrRegionKind { ORV_CTR_RAM = 0, ORV_CTR_VRAM = 1, ORV_CTR_DSP_RAM = 2, ORV_CTR_MMIO = 3 };

struct OrvCtrRegion {
  const char *name;
  uint32_t base;
  uint32_t size;
  OrvCtrRegionKind kind;
};

struct OrvCtrProfile {
  OrvCtrModel model;
  const char *name;
  unsigned int arm11_cores;
  uint32_t fcram_size;
  const OrvCtrRegion *regions;
  size_t region_count;
};

struct OrvCtrBoard {
  const OrvCtrProfile *profile;
  uint64_t ticks;
  bool powered;
};

const OrvCtrProfile *orv_ctr_profile(OrvCtrModel model);
const OrvCtrRegion *orv_ctr_physical_region(const OrvCtrProfile *profile, uint32_t address, uint32_t size);
bool orv_ctr_board_init(OrvCtrBoard *board, OrvCtrModel model);
bool orv_ctr_board_reset(OrvCtrBoard *board);
bool orv_ctr_board_advance(OrvCtrBoard *board, uint64_t ticks);
void orv_ctr_board_shutdown(OrvCtrBoard *board);
