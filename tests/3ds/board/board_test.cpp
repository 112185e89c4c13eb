/*
 * Checks the two board profiles, the search for the physical region that holds an address range,
 * and the life of a board record from init to shutdown. The region table is tested first because
 * the lookup cases take its order and its separate regions for granted. The lookups then probe the
 * edges of those regions through the profile of each model. The last test carries one record
 * through its calls in sequence, so each expectation there depends on the state left by the lines
 * before it.
 */
#include "board.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

TEST(BoardProfile, TablesHoldTheirInvariants) {
  for (OrvCtrModel model : {ORV_CTR_OLD, ORV_CTR_NEW}) {
    const OrvCtrProfile *profile = orv_ctr_profile(model);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->model, model);
    // Fatal on purpose: with no regions, `region_count - 1` below would wrap and index far outside
    // the table.
    ASSERT_GT(profile->region_count, 0u);
    for (size_t i = 0; i < profile->region_count; i++) {
      const OrvCtrRegion &region = profile->regions[i];
      EXPECT_GT(region.size, 0u) << region.name;
      if (i > 0) {
        const OrvCtrRegion &before = profile->regions[i - 1];
        // Regions ascend and may touch but not overlap. The sum is taken in 64 bits, so a region
        // ending at 4 GiB cannot wrap to 0 and pass.
        EXPECT_LE((uint64_t)before.base + before.size, region.base) << region.name;
      }
    }
    const OrvCtrRegion &last = profile->regions[profile->region_count - 1];
    EXPECT_STREQ(last.name, "FCRAM");
    EXPECT_EQ(last.size, profile->fcram_size);
  }
  EXPECT_STREQ(orv_ctr_profile(ORV_CTR_OLD)->name, "Old 3DS");
  EXPECT_EQ(orv_ctr_profile(ORV_CTR_OLD)->arm11_cores, 2u);
  EXPECT_EQ(orv_ctr_profile(ORV_CTR_OLD)->region_count, 6u);
  EXPECT_STREQ(orv_ctr_profile(ORV_CTR_NEW)->name, "New 3DS");
  EXPECT_EQ(orv_ctr_profile(ORV_CTR_NEW)->arm11_cores, 4u);
  EXPECT_EQ(orv_ctr_profile(ORV_CTR_NEW)->region_count, 7u);
  // Values outside the two models, on either side, must give null rather than an entry beyond the
  // table.
  EXPECT_EQ(orv_ctr_profile((OrvCtrModel)2), nullptr);
  EXPECT_EQ(orv_ctr_profile((OrvCtrModel)-1), nullptr);
}

// One query: the `size` bytes from `address` must lie whole inside one region of the model's
// profile to find it.
struct LookupCase {
  OrvCtrModel model;
  uint32_t address;
  uint32_t size;
  const char *expected;  // region name, or nullptr for none
};

TEST(BoardRegion, LookupBoundaries) {
  const LookupCase cases[] = {
      {ORV_CTR_OLD, 0x10100000, 0x00400000, "IO"},     // whole region
      {ORV_CTR_OLD, 0x10100000, 0x00400001, nullptr},  // one byte more
      {ORV_CTR_OLD, 0x104fffff, 1, "IO"},              // last byte
      {ORV_CTR_OLD, 0x10500000, 1, nullptr},           // first byte after
      {ORV_CTR_OLD, 0x100fffff, 2, nullptr},           // starts before
      {ORV_CTR_OLD, 0x10200000, 0, nullptr},           // size 0 inside a region
      {ORV_CTR_OLD, 0x1f000000, 1, nullptr},           // Extra RAM is New 3DS only
      {ORV_CTR_NEW, 0x1f000000, 1, "Extra RAM"},
      {ORV_CTR_OLD, 0x20000000, 0x08000000, "FCRAM"},
      {ORV_CTR_OLD, 0x20000000, 0x08000001, nullptr},
      {ORV_CTR_NEW, 0x20000000, 0x10000000, "FCRAM"},
      {ORV_CTR_NEW, 0x2fffffff, 1, "FCRAM"},
      {ORV_CTR_NEW, 0x30000000, 1, nullptr},
      {ORV_CTR_OLD, 0x1ffffff0, 0x20, nullptr},  // AXI WRAM into FCRAM: never joined
      {ORV_CTR_NEW, 0x1ff80000, 0x00080000, "AXI WRAM"},
      {ORV_CTR_OLD, 0xffffffff, 0xffffffff, nullptr},  // no wrap-around
      {ORV_CTR_OLD, 0x10000000, 1, nullptr},           // gap
      {ORV_CTR_OLD, 0x17e00000, 0x2000, "MPCore"},
      {ORV_CTR_OLD, 0x1ff00000, 0x80000, "DSP RAM"},
  };
  for (const LookupCase &c : cases) {
    const OrvCtrRegion *region = orv_ctr_physical_region(orv_ctr_profile(c.model), c.address, c.size);
    if (!c.expected) {
      EXPECT_EQ(region, nullptr) << std::hex << c.address << "+" << c.size;
    } else {
      // Fatal, since the next line reads the name through the pointer.
      ASSERT_NE(region, nullptr) << std::hex << c.address << "+" << c.size;
      EXPECT_STREQ(region->name, c.expected);
    }
  }
  EXPECT_EQ(orv_ctr_physical_region(nullptr, 0x20000000, 1), nullptr);
}

// The order of the steps matters: ticks, profile and power carry over from one block to the next.
TEST(BoardRecord, InitResetAdvanceShutdown) {
  OrvCtrBoard board = {};
  EXPECT_FALSE(orv_ctr_board_init(nullptr, ORV_CTR_OLD));
  EXPECT_FALSE(orv_ctr_board_reset(&board));  // cleared record
  EXPECT_FALSE(orv_ctr_board_advance(&board, 1));

  ASSERT_TRUE(orv_ctr_board_init(&board, ORV_CTR_NEW));
  EXPECT_TRUE(board.powered);
  EXPECT_EQ(board.profile, orv_ctr_profile(ORV_CTR_NEW));
  EXPECT_EQ(board.ticks, 0u);

  EXPECT_TRUE(orv_ctr_board_advance(&board, 5));
  EXPECT_TRUE(orv_ctr_board_advance(&board, 0));
  EXPECT_EQ(board.ticks, 5u);
  // At the top of the counter a step of 1 is refused and leaves the ticks alone instead of
  // wrapping to 0, while a step of 0 still succeeds.
  board.ticks = UINT64_MAX;
  EXPECT_FALSE(orv_ctr_board_advance(&board, 1));
  EXPECT_EQ(board.ticks, UINT64_MAX);
  EXPECT_TRUE(orv_ctr_board_advance(&board, 0));
  // Reset clears the ticks but keeps the model and the power, unlike shutdown.
  EXPECT_TRUE(orv_ctr_board_reset(&board));
  EXPECT_EQ(board.ticks, 0u);
  EXPECT_EQ(board.profile, orv_ctr_profile(ORV_CTR_NEW));
  EXPECT_TRUE(board.powered);

  // Init again starts afresh.
  EXPECT_TRUE(orv_ctr_board_advance(&board, 7));
  ASSERT_TRUE(orv_ctr_board_init(&board, ORV_CTR_OLD));
  EXPECT_EQ(board.ticks, 0u);
  EXPECT_EQ(board.profile, orv_ctr_profile(ORV_CTR_OLD));

  // After shutdown the record behaves like the cleared one at the start: reset and advance both
  // refuse it.
  orv_ctr_board_shutdown(&board);
  EXPECT_EQ(board.profile, nullptr);
  EXPECT_FALSE(board.powered);
  EXPECT_FALSE(orv_ctr_board_reset(&board));
  EXPECT_FALSE(orv_ctr_board_advance(&board, 1));
  orv_ctr_board_shutdown(nullptr);  // must not crash

  // An unknown model leaves the record cleared, even one that was powered.
  ASSERT_TRUE(orv_ctr_board_init(&board, ORV_CTR_OLD));
  // A nonzero count, so that the check for 0 below shows the failed init really cleared it.
  board.ticks = 9;
  EXPECT_FALSE(orv_ctr_board_init(&board, (OrvCtrModel)7));
  EXPECT_EQ(board.profile, nullptr);
  EXPECT_FALSE(board.powered);
  EXPECT_EQ(board.ticks, 0u);
}
