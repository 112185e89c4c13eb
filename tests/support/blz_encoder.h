// A BLZ compressor for test fixtures and benchmarks: the exact inverse of
// orv_ctr_blz, with greedy hash-chain matching so realistic code shrinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Returns a complete BLZ file that expands to `data`: at least `head` leading
// bytes stored as they are, then the compressed region, then the 8-byte footer
// (top 8, bottom, extra size). The encoder may store more than `head` bytes
// uncompressed when that makes the file smaller. Expansion can never be
// shorter than the file, so data that does not shrink by at least 8 bytes
// (random bytes, a few bytes) cannot be BLZ: the result is then empty.
std::vector<uint8_t> blz_encode(const std::vector<uint8_t> &data, size_t head = 0);
