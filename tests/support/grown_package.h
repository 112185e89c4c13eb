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

// `file` must be the file whose data ends level 3, with no bytes, and the NCCH
// the last section of the package (no meta, no trailing bytes); `extra` a
// multiple of 0x200. With no `fill` the bytes are zeros, left as a hole where
// the file system allows it. False when the file cannot be written.
bool write_grown_package(const std::string &path, CiaPlan plan, const RomfsImage &fs, const std::string &file,
                         uint64_t extra, GrowFill fill);
// The same for a cartridge image whose only partition is the plan's NCCH.
bool write_grown_card(const std::string &path, CciPlan plan, const RomfsImage &fs, const std::string &file,
                      uint64_t extra, GrowFill fill);

// Bytes that do not compress or repeat, for a realistic read and write load.
void grow_fill_noise(uint8_t *block, size_t size, uint64_t at);
