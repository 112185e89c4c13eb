// Random mutations of valid inputs, from fixed seeds so that every run sees
// the same cases. Run under the sanitizer build, they show that no input makes
// the decoder or the RomFS walk touch memory it does not own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blz_encoder.h"
#include "child.h"
#include "common.h"
#include "internal.h"
#include "romfs_builder.h"
#include "tree.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// A literal reading of the format, bound-checked byte by byte: the oracle for
// the decoder's tight loop.
bool reference_blz(const Bytes &in, Bytes &out) {
  size_t size = in.size();
  if (size < 8 || out.size() < size || out.size() > 0x4000000) return false;
  uint32_t word = le32(&in[size - 8]);
  size_t top = word >> 24, bottom = word & 0xFFFFFF;
  if (top < 8 || top > bottom || bottom > size || le32(&in[size - 4]) != out.size() - size) return false;
  std::copy(in.begin(), in.end(), out.begin());
  size_t index = size - top, stop = size - bottom, at = out.size();
  while (index > stop && at > stop) {
    uint8_t control = in[--index];
    for (int bit = 7; bit >= 0; bit--) {
      if (!(control >> bit & 1)) {
        if (index == stop) return false;
        out.at(--at) = in.at(--index);
      } else {
        if (index - stop < 2) return false;
        unsigned encoded = in.at(index - 2) | in.at(index - 1) << 8;
        index -= 2;
        size_t count = (encoded >> 12) + 3, distance = (encoded & 0xFFF) + 3;
        if (at - stop < count) return false;
        for (size_t k = 0; k < count; k++) {
          size_t w = at - 1;
          if (w + distance >= out.size()) return false;
          out.at(w) = out.at(w + distance);
          at = w;
        }
      }
      if (index == stop || at == stop) break;
    }
  }
  return index == stop && at == stop;
}

Bytes sample_code(std::mt19937 &rng, size_t size) {
  Bytes data;
  while (data.size() < size) {
    size_t n = 1 + rng() % 40;
    if (rng() % 3 == 0 || data.size() < 8) {
      for (size_t i = 0; i < n; i++) data.push_back((uint8_t)(rng() % 16));
    } else {
      size_t distance = 1 + rng() % std::min<size_t>(data.size(), 4200);
      for (size_t i = 0; i < n; i++) data.push_back(data[data.size() - distance]);
    }
  }
  data.resize(size);
  return data;
}

TEST(Fuzz, BlzMutationsMatchALiteralReading) {
  std::mt19937 rng(0x5EED0001);
  std::vector<Bytes> seeds;
  for (size_t size : {40, 300, 2000, 9000}) {
    for (size_t head : {size_t{0}, size / 3}) {
      Bytes file = blz_encode(sample_code(rng, size), head);
      if (!file.empty()) seeds.push_back(file);
    }
  }
  ASSERT_GE(seeds.size(), 6u);
  size_t accepted = 0;
  const int rounds = 20000;
  for (int round = 0; round < rounds; round++) {
    Bytes file = seeds[rng() % seeds.size()];
    int edits = 1 + rng() % 4;
    for (int k = 0; k < edits; k++) {
      switch (rng() % 6) {
        case 0:
        case 1:  // any byte
          file[rng() % file.size()] = (uint8_t)rng();
          break;
        case 2:  // a byte of the footer
          file[file.size() - 1 - rng() % 8] = (uint8_t)rng();
          break;
        case 3:  // flip a bit near the end, where decoding starts
          file[file.size() - 1 - rng() % std::min<size_t>(file.size(), 64)] ^= (uint8_t)(1 << rng() % 8);
          break;
        case 4:  // shorter
          if (file.size() > 1) file.resize(file.size() - 1 - rng() % std::min<size_t>(file.size() - 1, 16));
          break;
        default:  // longer
          for (int n = 1 + rng() % 16; n > 0; n--) file.push_back((uint8_t)rng());
      }
    }
    // The expansion the footer asks for, or a near miss, bounded for memory.
    size_t expanded = file.size() >= 8 ? file.size() + le32(&file[file.size() - 4]) : file.size();
    if (rng() % 4 == 0) expanded += (size_t)(int)(rng() % 5) - 2;
    if (expanded > 0x40000) expanded = file.size() + rng() % 64;

    // Exact-size blocks, so that any access outside them is a sanitizer report.
    std::unique_ptr<uint8_t[]> in(new uint8_t[file.size() ? file.size() : 1]);
    if (!file.empty()) memcpy(in.get(), file.data(), file.size());
    std::unique_ptr<uint8_t[]> out(new uint8_t[expanded ? expanded : 1]);
    bool ok = orv_ctr_blz(in.get(), file.size(), out.get(), expanded);
    ASSERT_EQ(memcmp(in.get(), file.data(), file.size()), 0) << "input changed, round " << round;

    Bytes expect(expanded);
    bool reference = expanded >= 8 && reference_blz(file, expect);
    ASSERT_EQ(ok, reference) << "round " << round;
    if (ok) {
      accepted++;
      ASSERT_EQ(memcmp(out.get(), expect.data(), expanded), 0) << "round " << round;
    }
  }
  // Some mutations leave a valid stream (a changed literal, say); both kinds are exercised.
  EXPECT_GT(accepted, 0u);
  EXPECT_LT(accepted, (size_t)rounds);
}

TEST(Fuzz, RomfsMutationsFailCleanly) {
  ScratchDir scratch;
  std::mt19937 rng(0x5EED0002);
  std::vector<RomfsImage> seeds = {
      build_romfs({{"a/b/c.bin", "abc"},
                   {"a/b/d", ""},
                   {"a/\xC3\xA9t\xC3\xA9", "summer"},
                   {"e/f", RomfsEntry::folder},
                   {"g", "gg"},
                   {"\xF0\x9F\x98\x80", "smile"}}),
      build_romfs({{"x", "1"}, {"y", "2"}, {"z/w", "3"}}, RomfsOptions{0x40, 9, 1, ""}),
      build_romfs({}),
  };
  // Record offsets of each seed, and offsets into the middle of records.
  std::vector<std::vector<uint32_t>> links;
  for (const RomfsImage &seed : seeds) {
    std::vector<uint32_t> own;
    for (const auto &records : {seed.dirs, seed.files})
      for (const auto &[path, offset] : records) {
        own.push_back((uint32_t)offset);
        own.push_back((uint32_t)offset + 4);
      }
    links.push_back(own);
  }
  const uint32_t interesting[] = {0, 4, 8, 24, 0x18, 0x20, 0x28, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
  const std::string input = scratch / "input.bin";
  int succeeded = 0;
  const int rounds = 3000;
  for (int round = 0; round < rounds; round++) {
    const size_t pick = rng() % seeds.size();
    const RomfsImage &seed = seeds[pick];
    Bytes b = seed.bytes;
    // Mostly the level 3 header and the metadata tables, where the links are.
    const size_t meta_end = seed.data;
    int edits = 1 + rng() % 3;
    for (int k = 0; k < edits; k++) {
      size_t at = rng() % 5 == 0 ? rng() % b.size() : seed.level3 + rng() % (meta_end - seed.level3);
      switch (rng() % 4) {
        case 0:
          b[at] = (uint8_t)rng();
          break;
        case 1:
          b[at] ^= (uint8_t)(1 << rng() % 8);
          break;
        default: {  // an aligned word set to a value likely to mean something
          at &= ~(size_t)3;
          if (at + 4 > b.size()) break;
          const std::vector<uint32_t> &own = links[pick];
          uint32_t v = rng() % 2 ? interesting[rng() % (sizeof interesting / sizeof *interesting)]
                                 : own[rng() % own.size()];
          put_u32(b, at, v);
        }
      }
    }
    ASSERT_TRUE(write_bytes(input, std::string(b.begin(), b.end())));
    std::string stage = scratch / ("s" + std::to_string(round));
    ASSERT_TRUE(make_dir(stage));
    FILE *file = fopen(input.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    char error[512] = "";
    CtrReader r{file, b.size(), 0, 0, ORV_CTR_EXTRACT_OK, error, sizeof error, nullptr};
    bool ok = ctr_romfs_extract(&r, CtrSpan{0, b.size()}, stage.c_str());
    fclose(file);
    ASSERT_EQ(ok, r.result == ORV_CTR_EXTRACT_OK) << "round " << round;
    if (ok)
      succeeded++;
    else
      ASSERT_NE(error[0], '\0') << "round " << round;
    // Whatever was written stays below <stage>/romfs.
    std::vector<std::string> top = entries_starting_with(stage, "");
    for (const std::string &name : top) ASSERT_TRUE(name == "romfs") << name << ", round " << round;
    ASSERT_EQ(orv_remove_tree(stage.c_str()), 0);
  }
  std::vector<std::string> left = entries_starting_with(scratch.path, "");
  EXPECT_EQ(left.size(), 1u) << "only the input";
  EXPECT_GT(succeeded, 0);
  EXPECT_LT(succeeded, rounds);
}

}  // namespace
