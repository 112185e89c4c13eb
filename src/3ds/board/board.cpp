#include "board.h"

static const OrvCtrRegion old_regions[] = {
    {"IO", 0x10100000, 0x00400000, ORV_CTR_MMIO},      {"MPCore", 0x17e00000, 0x00002000, ORV_CTR_MMIO},
    {"VRAM", 0x18000000, 0x00600000, ORV_CTR_VRAM},    {"DSP RAM", 0x1ff00000, 0x00080000, ORV_CTR_DSP_RAM},
    {"AXI WRAM", 0x1ff80000, 0x00080000, ORV_CTR_RAM}, {"FCRAM", 0x20000000, 0x08000000, ORV_CTR_RAM},
};

static const OrvCtrRegion new_regions[] = {
    {"IO", 0x10100000, 0x00400000, ORV_CTR_MMIO},         {"MPCore", 0x17e00000, 0x00002000, ORV_CTR_MMIO},
    {"VRAM", 0x18000000, 0x00600000, ORV_CTR_VRAM},       {"Extra RAM", 0x1f000000, 0x00400000, ORV_CTR_RAM},
    {"DSP RAM", 0x1ff00000, 0x00080000, ORV_CTR_DSP_RAM}, {"AXI WRAM", 0x1ff80000, 0x00080000, ORV_CTR_RAM},
    {"FCRAM", 0x20000000, 0x10000000, ORV_CTR_RAM},
};

static const OrvCtrProfile profiles[] = {
    {ORV_CTR_OLD, "Old 3DS", 2, 0x08000000, old_regions, sizeof old_regions / sizeof old_regions[0]},
    {ORV_CTR_NEW, "New 3DS", 4, 0x10000000, new_regions, sizeof new_regions / sizeof new_regions[0]},
};

const OrvCtrProfile *orv_ctr_profile(OrvCtrModel model) {
  if (model == ORV_CTR_OLD) return &profiles[0];
  if (model == ORV_CTR_NEW) return &profiles[1];
  return nullptr;
}

const OrvCtrRegion *orv_ctr_physical_region(const OrvCtrProfile *profile, uint32_t address, uint32_t size) {
  if (!profile || size == 0) return nullptr;
  // 64-bit ends so that no range wraps; regions are never joined.
  uint64_t end = (uint64_t)address + size;
  for (size_t i = 0; i < profile->region_count; i++) {
    const OrvCtrRegion *region = &profile->regions[i];
    if (address >= region->base && end <= (uint64_t)region->base + region->size) return region;
  }
  return nullptr;
}

bool orv_ctr_board_init(OrvCtrBoard *board, OrvCtrModel model) {
  if (!board) return false;
  board->profile = orv_ctr_profile(model);
  board->ticks = 0;
  board->powered = false;
  if (!board->profile) return false;
  board->powered = true;
  return true;
}

static bool running(const OrvCtrBoard *board) { return board && board->powered && board->profile; }

bool orv_ctr_board_reset(OrvCtrBoard *board) {
  if (!running(board)) return false;
  board->ticks = 0;
  return true;
}

bool orv_ctr_board_advance(OrvCtrBoard *board, uint64_t ticks) {
  if (!running(board)) return false;
  if (ticks > UINT64_MAX - board->ticks) return false;
  board->ticks += ticks;
  return true;
}

void orv_ctr_board_shutdown(OrvCtrBoard *board) {
  if (!board) return;
  board->profile = nullptr;
  board->ticks = 0;
  board->powered = false;
}
