// Board model: the Old 3DS and New 3DS profiles, their physical memory maps,
// and a small powered, ticking board record.
//
// Installed as <orvalis-3ds/board.h>. The profiles and their region tables are
// constant data of the library: never freed, shared by every thread. Every
// function works only on the record it is given, allocates nothing and does
// no I/O, so boards on different threads are independent; one board shared
// between threads needs the caller's own lock.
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

// The profile of a model: name, ARM11 cores, FCRAM size and the physical
// memory map, regions in ascending address order. Null for any other value.
const OrvCtrProfile *orv_ctr_profile(OrvCtrModel model);
// The one region of `profile` that holds all of [address, address + size),
// the range taken in 64 bits so that it never wraps. Null when the profile is
// null, size is 0, or the range is not inside a single region (regions that
// touch are never joined).
const OrvCtrRegion *orv_ctr_physical_region(const OrvCtrProfile *profile, uint32_t address, uint32_t size);
// Sets `board` up as a powered board of `model` at tick 0. False (the record
// left unpowered, with no profile) when board is null or the model unknown.
bool orv_ctr_board_init(OrvCtrBoard *board, OrvCtrModel model);
// Back to tick 0. False, nothing changed, unless the board is powered.
bool orv_ctr_board_reset(OrvCtrBoard *board);
// Adds `ticks` to the board's count. False, nothing changed, unless the board
// is powered, or when the count would pass UINT64_MAX.
bool orv_ctr_board_advance(OrvCtrBoard *board, uint64_t ticks);
// Powers the board off: no profile, tick 0. A null board is ignored; the
// record holds nothing to release, and init may use it again.
void orv_ctr_board_shutdown(OrvCtrBoard *board);
