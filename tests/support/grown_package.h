// Writes packages too large to build in memory: a package is built as usual
// with an empty last RomFS file, then written with `extra` bytes streamed into
// that file, every size and hash above it adjusted to match (the RomFS hash
// tree too, when the image has one).
//
//   CiaPlan plan;
//   RomfsImage fs = build_romfs({{"small.txt", "x"}, {"movie.bin", ""}});
//   write_grown_package(path, plan, fs, "movie.bin", 900ull << 20, nullptr);  // zeros, sparse
#pragma once

#include <cstdint>
#include <string>

#include "ctr_builder.h"
#include "romfs_builder.h"

// Fills `size` bytes of the grown file starting `at` bytes into it; the same
// position must always give the same bytes.
typedef void (*GrowFill)(uint8_t *block, size_t size, uint64_t at);

// `file` must be the file whose data ends level 3, with no bytes, and `extra`
// a multiple of 0x200; or, for an image of streamed files (RomfsImage::streamed),
// `file` is not used and `extra` is the streamed size. With no `fill` the bytes
// are zeros, left as a hole where the file system allows it. Contents after
// the NCCH, and the meta section, follow it unchanged. False when the file
// cannot be written.
bool write_grown_package(const std::string &path, CiaPlan plan, const RomfsImage &fs, const std::string &file,
                         uint64_t extra, GrowFill fill);
// The same for a cartridge image whose partition 0 is the plan's NCCH; its
// other partitions follow it. With `padding`, 0xFF bytes follow the last
// partition up to the image size, a power of two that leaves at least
// `padding` of them (a full dump of the card).
bool write_grown_card(const std::string &path, CciPlan plan, const RomfsImage &fs, const std::string &file,
                      uint64_t extra, GrowFill fill, uint64_t padding = 0);

// Bytes that do not compress or repeat, for a realistic read and write load.
void grow_fill_noise(uint8_t *block, size_t size, uint64_t at);
