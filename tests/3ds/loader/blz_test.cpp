#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "blz_encoder.h"
#include "ctr_loader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Expands into a block of exactly `expanded` bytes so that the sanitizer sees
// any write past it; the input is checked to be left unchanged.
bool expand(const Bytes &file, size_t expanded, Bytes *result = nullptr) {
  std::unique_ptr<uint8_t[]> out(new uint8_t[expanded ? expanded : 1]);
  memset(out.get(), 0xEE, expanded);
  Bytes before = file;
  bool ok = orv_ctr_blz(file.data(), file.size(), out.get(), expanded);
  EXPECT_EQ(before, file) << "input modified";
  if (result) result->assign(out.get(), out.get() + expanded);
  return ok;
}

size_t expanded_size(const Bytes &file) {
  const uint8_t *p = file.data() + file.size() - 4;
  return file.size() + (p[0] | p[1] << 8 | p[2] << 16 | (size_t)p[3] << 24);
}

void put32(Bytes &file, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) file[at + i] = (uint8_t)(v >> (8 * i));
}

// A hand-made BLZ file: the head, the compressed stream given in reading
// order (downwards: flag byte, then its tokens, a back-reference high byte
// first), `pad` ignored bytes before the 8-byte footer, and a decoded part of
// `decoded` bytes. Returns the file; *expanded receives its expanded size.
Bytes craft(const Bytes &head, const Bytes &stream, size_t decoded, size_t *expanded, size_t pad = 0) {
  Bytes file = head;
  file.insert(file.end(), stream.rbegin(), stream.rend());
  file.insert(file.end(), pad, 0xAB);
  file.resize(file.size() + 8);
  uint32_t top = (uint32_t)(8 + pad);
  uint32_t bottom = (uint32_t)(top + stream.size());
  put32(file, file.size() - 8, top << 24 | bottom);
  put32(file, file.size() - 4, (uint32_t)(decoded - stream.size() - top));
  *expanded = head.size() + decoded;
  return file;
}

// Three literals "xyz" (met z first, since decoding runs downwards) and a
// back-reference of 18 bytes at distance 3: "xyz" seven times.
const Bytes kPattern = {0x10, 'z', 'y', 'x', 0xF0, 0x00};
const Bytes kHead = {'H', 'E', 'A', 'D'};

Bytes repeated_xyz() {
  Bytes expect = kHead;
  for (int i = 0; i < 7; i++) expect.insert(expect.end(), {'x', 'y', 'z'});
  return expect;
}

// Data that compresses: runs, a small alphabet and repeated blocks, mixed.
Bytes compressible(std::mt19937 &rng, size_t size) {
  Bytes data;
  data.reserve(size);
  while (data.size() < size) {
    size_t left = size - data.size();
    size_t n = std::min<size_t>(left, 3 + rng() % std::max<size_t>(40, std::min<size_t>(600, size / 4)));
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:  // run of one byte
        data.insert(data.end(), n, (uint8_t)rng());
        break;
      case 3:
      case 4:  // small alphabet
        for (size_t i = 0; i < n; i++) data.push_back("ab\0c"[rng() % 4]);
        break;
      case 5:
      case 6:  // copy of earlier data, up to and past the longest distance
        if (data.size() > 10) {
          size_t distance = 1 + rng() % std::min<size_t>(data.size(), 5000);
          for (size_t i = 0; i < n; i++) data.push_back(data[data.size() - distance]);
          break;
        }
        [[fallthrough]];
      default:  // noise
        for (size_t i = 0; i < std::min<size_t>(n, 64); i++) data.push_back((uint8_t)rng());
    }
  }
  return data;
}

TEST(Blz, RoundTripsOverManySizesAndHeads) {
  std::mt19937 rng(20240607);
  std::vector<size_t> sizes;
  for (size_t s = 0; s <= 200; s++) sizes.push_back(s);
  for (size_t s : {255, 256, 1000, 4095, 4096, 4097, 4098, 4099, 10000, 65536, 100003, 400000})
    sizes.push_back(s);
  for (size_t size : sizes) {
    for (size_t head : {size_t{0}, size_t{1}, size / 2}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " head " << head);
      Bytes data = compressible(rng, size);
      Bytes file = blz_encode(data, head);
      if (file.empty()) {
        // Only short inputs may fail to gain the footer's 8 bytes.
        ASSERT_LT(size, 1000u) << "compressible data must encode";
        continue;
      }
      ASSERT_LE(file.size(), data.size());
      ASSERT_EQ(expanded_size(file), data.size());
      Bytes out;
      ASSERT_TRUE(expand(file, data.size(), &out));
      ASSERT_EQ(out, data);
      // The stored head comes through as it is.
      EXPECT_TRUE(std::equal(data.begin(), data.begin() + (std::ptrdiff_t)head, file.begin()));
    }
  }
}

TEST(Blz, RoundTripsRepeatedBlocksAtTheLongestDistance) {
  std::mt19937 rng(7);
  for (size_t block : {4096, 4097, 4098}) {
    Bytes data(block);
    for (auto &b : data) b = (uint8_t)rng();
    Bytes copy = data;
    for (int i = 0; i < 3; i++) data.insert(data.end(), copy.begin(), copy.end());
    Bytes file = blz_encode(data);
    ASSERT_FALSE(file.empty()) << block;
    Bytes out;
    ASSERT_TRUE(expand(file, data.size(), &out)) << block;
    EXPECT_EQ(out, data) << block;
  }
}

TEST(Blz, RandomNoiseCannotBeEncoded) {
  std::mt19937 rng(3);
  Bytes data(5000);
  for (auto &b : data) b = (uint8_t)rng();
  EXPECT_TRUE(blz_encode(data).empty());
}

TEST(Blz, BackReferenceRepeatsShortDistanceAsPattern) {
  size_t expanded;
  Bytes file = craft(kHead, kPattern, 21, &expanded);
  Bytes out;
  ASSERT_TRUE(expand(file, expanded, &out));
  EXPECT_EQ(out, repeated_xyz());
}

TEST(Blz, IgnoresFooterRegionAndUnusedFlagBits) {
  size_t expanded;
  Bytes stream = kPattern;
  stream[0] = 0x1F;  // bits after the last token are set
  Bytes file = craft(kHead, stream, 21, &expanded, 5);
  Bytes out;
  ASSERT_TRUE(expand(file, expanded, &out));
  EXPECT_EQ(out, repeated_xyz());
}

TEST(Blz, AcceptsLargestExpansion) {
  const size_t limit = 0x4000000;
  Bytes data(limit);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i % 1000 * 3);
  Bytes file = blz_encode(data, limit - 50000);
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(expanded_size(file), limit);
  std::unique_ptr<uint8_t[]> out(new uint8_t[limit]);
  ASSERT_TRUE(orv_ctr_blz(file.data(), file.size(), out.get(), limit));
  EXPECT_EQ(memcmp(out.get(), data.data(), limit), 0);
}

TEST(Blz, RefusesInvalidFooters) {
  size_t expanded;
  const Bytes good = craft(kHead, kPattern, 21, &expanded);
  const size_t at = good.size() - 8;
  const uint32_t word = 8u << 24 | (uint32_t)(8 + kPattern.size());
  struct Case {
    const char *what;
    uint32_t word;
    int64_t extra_delta;
  } cases[] = {
      {"top 7", 7u << 24 | (uint32_t)(8 + kPattern.size()), 0},
      {"top above bottom", 9u << 24 | 8u, 0},
      {"bottom past the file", 8u << 24 | (uint32_t)(good.size() + 1), 0},
      {"top equals bottom", 8u << 24 | 8u, 0},
      {"extra size one more", word, 1},
      {"extra size one less", word, -1},
  };
  for (const Case &c : cases) {
    Bytes file = good;
    put32(file, at, c.word);
    put32(file, at + 4, (uint32_t)(expanded - good.size() + c.extra_delta));
    EXPECT_FALSE(expand(file, expanded)) << c.what;
  }
  // The untouched file passes, so each failure above is the patched field's.
  EXPECT_TRUE(expand(good, expanded));
}

TEST(Blz, RefusesBadSizesAndBuffers) {
  uint8_t out[64];
  Bytes eight = {8, 0, 0, 8, 0, 0, 0, 0};  // top = bottom = 8, extra 0
  EXPECT_FALSE(orv_ctr_blz(eight.data(), 7, out, 7));
  EXPECT_FALSE(expand(eight, 8));
  size_t expanded;
  Bytes file = craft(kHead, kPattern, 21, &expanded);
  EXPECT_FALSE(orv_ctr_blz(nullptr, file.size(), out, expanded));
  EXPECT_FALSE(orv_ctr_blz(file.data(), file.size(), nullptr, expanded));
  EXPECT_FALSE(orv_ctr_blz(file.data(), file.size(), out, file.size() - 1));
  // Refused before the footer is read or anything written: the buffer is small.
  put32(file, file.size() - 4, (uint32_t)(0x4000001 - file.size()));
  EXPECT_FALSE(orv_ctr_blz(file.data(), file.size(), out, 0x4000001));
}

TEST(Blz, RefusesInvalidStreams) {
  struct Case {
    const char *what;
    Bytes stream;  // reading order
    size_t decoded;
  } cases[] = {
      {"flag byte with no token below", {0x00}, 9},
      {"flag byte of a second group with no token", {0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x00}, 18},
      {"back-reference before three bytes are decoded", {0x80, 0x00, 0x00}, 11},
      {"back-reference reaching past decoded output", {0x10, 'z', 'y', 'x', 0x00, 0x01}, 15},
      {"back-reference missing its low byte", {0x10, 'z', 'y', 'x', 0xF0}, 21},
      {"back-reference longer than the output left", {0x10, 'z', 'y', 'x', 0xF0, 0x00}, 20},
      {"output full while stream remains", {0x10, 'z', 'y', 'x', 0xF0, 0x00, 'w'}, 21},
      {"stream ends before output is full", {0x10, 'z', 'y', 'x', 0xF0, 0x00}, 22},
  };
  for (const Case &c : cases) {
    size_t expanded;
    Bytes file = craft(kHead, c.stream, c.decoded, &expanded);
    EXPECT_FALSE(expand(file, expanded)) << c.what;
  }
}

}  // namespace
