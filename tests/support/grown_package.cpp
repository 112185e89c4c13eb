// Large packages streamed to disk: the grown file's bytes are made block by
// block while the hashes over them are computed, so memory stays that of the
// small package the builder made (and of the hash levels above the RomFS).
#include "grown_package.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host.h"

static const size_t UNIT = 0x200;
static const size_t BLOCK = 1 << 20;

[[noreturn]] static void misuse(const char *what) {
  fprintf(stderr, "grown_package: %s\n", what);
  abort();
}

static uint64_t round_up(uint64_t value, uint64_t to) { return (value + to - 1) / to * to; }

// Calls `emit` with the grown file's bytes, block by block.
template <typename Emit>
static void each_block(uint64_t extra, GrowFill fill, std::vector<uint8_t> &block, Emit emit) {
  for (uint64_t at = 0; at < extra;) {
    size_t take = extra - at < BLOCK ? (size_t)(extra - at) : BLOCK;
    if (fill) fill(block.data(), take, at);
    emit(block.data(), take);
    at += take;
  }
}

// The digests of a byte stream cut into blocks, the last one padded with zeros.
struct BlockDigests {
  size_t block;
  Bytes pending;
  Bytes digests;
  void add(const uint8_t *data, size_t size) {
    while (size != 0) {
      size_t take = block - pending.size() < size ? block - pending.size() : size;
      pending.insert(pending.end(), data, data + take);
      data += take;
      size -= take;
      if (pending.size() == block) flush();
    }
  }
  void flush() {
    pending.resize(block, 0);
    Bytes digest = sha256_of(pending.data(), pending.size());
    digests.insert(digests.end(), digest.begin(), digest.end());
    pending.clear();
  }
  void finish() {
    if (!pending.empty()) flush();
  }
};

static Bytes digests_of(const Bytes &level, size_t block) {
  BlockDigests d{block, {}, {}};
  d.add(level.data(), level.size());
  d.finish();
  return d.digests;
}

// An NCCH whose last RomFS file grew, or whose RomFS files are streamed: the
// bytes before the streamed data and those after it, every size and hash of
// the NCCH set to match.
struct GrownNcch {
  Bytes head;
  Bytes tail;
  NcchLayout at;  // of the small NCCH
};

static GrownNcch grow_ncch(NcchPlan plan, uint64_t title, const RomfsImage &fs, const std::string &file,
                           uint64_t extra, GrowFill fill) {
  const bool streamed = fs.streamed != 0;
  if (streamed ? extra != fs.streamed || fs.level1 == 0 : extra % UNIT != 0)
    misuse("growth must be whole media units, or the streamed data with a hash tree");
  plan.romfs = fs.bytes;
  GrownNcch g;
  Bytes b = build_ncch(plan, title, &g.at);
  const size_t region = g.at.romfs.offset;
  if (region + g.at.romfs.size != b.size()) misuse("the RomFS must end the NCCH");
  // A streamed image holds its head only, with every size already set.
  const size_t split = region + (streamed ? fs.bytes.size() : fs.level3 + (size_t)fs.level3_size);
  const uint64_t level3_size = streamed ? fs.level3_size : fs.level3_size + extra;
  if (!streamed) {
    size_t record = region + fs.file_record(file);
    if (ctr_le64(&b[record + 0x10]) != 0 || region + fs.data + ctr_le64(&b[record + 0x08]) != split)
      misuse("the grown file must be empty and end level 3");
    put_le64(b, record + 0x10, extra);
  }
  put_le64(b, region + 0x44, level3_size);

  uint64_t region_size;
  if (fs.level1 == 0) {
    // No hash tree: whatever followed level 3 follows it still.
    g.tail.assign(b.begin() + (long)split, b.end());
    region_size = g.at.romfs.size + extra;
  } else {
    const uint32_t shift = ctr_le32(&b[region + 0x4C]);
    const size_t block = (size_t)1 << shift;
    IvfcSizes sizes = ivfc_sizes(level3_size, shift);
    if (0x60 + sizes.master > fs.level3) misuse("the master hash outgrows its room");
    BlockDigests level2{block, {}, {}};
    level2.add(&b[region + fs.level3], split - region - fs.level3);
    std::vector<uint8_t> data(BLOCK, 0);
    each_block(extra, fill, data, [&](const uint8_t *bytes, size_t size) { level2.add(bytes, size); });
    level2.finish();
    Bytes level1 = digests_of(level2.digests, block);
    Bytes master = digests_of(level1, block);
    uint64_t place1, place2;
    ivfc_places(fs.level3, level3_size, sizes, shift, &place1, &place2);
    put_le32(b, region + 0x08, (uint32_t)sizes.master);
    put_le64(b, region + 0x14, sizes.level1);
    put_le64(b, region + 0x24, round_up(sizes.level1, block));
    put_le64(b, region + 0x2C, sizes.level2);
    put_le64(b, region + 0x3C, round_up(round_up(sizes.level1, block) + sizes.level2, block));
    memset(&b[region + 0x60], 0, fs.level3 - 0x60);
    memcpy(&b[region + 0x60], master.data(), master.size());
    // After level 3: zeros up to level 1, level 1, zeros up to level 2, level 2, zeros to a whole unit.
    region_size = round_up(place2 + sizes.level2, UNIT);
    const uint64_t level3_end = fs.level3 + level3_size;
    g.tail.assign(region_size - level3_end, 0);
    memcpy(&g.tail[place1 - level3_end], level1.data(), level1.size());
    memcpy(&g.tail[place2 - level3_end], level2.digests.data(), level2.digests.size());
    put_le32(b, g.at.header + 0x1B8, (uint32_t)(round_up(0x60 + sizes.master, UNIT) / UNIT));
  }
  put_le32(b, g.at.header + 0x104, (uint32_t)((region + region_size) / UNIT));
  put_le32(b, g.at.header + 0x1B4, (uint32_t)(region_size / UNIT));
  refresh_ncch_hashes(b, g.at);
  b.resize(split);
  g.head = std::move(b);
  return g;
}

// Writes `prefix`, the NCCH's head, the grown bytes, the NCCH's tail, `suffix`
// and `padding` bytes of 0xFF.
static bool write_out(const std::string &path, const Bytes &prefix, const GrownNcch &g, uint64_t extra,
                      GrowFill fill, const Bytes &suffix, uint64_t padding) {
  FILE *out = fopen(path.c_str(), "wb");
  if (!out) return false;
  bool ok = fwrite(prefix.data(), 1, prefix.size(), out) == prefix.size() &&
            fwrite(g.head.data(), 1, g.head.size(), out) == g.head.size();
  std::vector<uint8_t> block(BLOCK, 0);
  if (fill)
    each_block(extra, fill, block,
               [&](const uint8_t *data, size_t size) { ok = ok && fwrite(data, 1, size, out) == size; });
  ok = fclose(out) == 0 && ok;
  if (!ok) return false;
  if (!fill) {
    // Zeros: extend the file instead of writing them.
    std::error_code error;
    std::filesystem::resize_file(path_of(path), prefix.size() + g.head.size() + extra, error);
    if (error) return false;
  }
  out = fopen(path.c_str(), "ab");
  if (!out) return false;
  ok = (g.tail.empty() || fwrite(g.tail.data(), 1, g.tail.size(), out) == g.tail.size()) &&
       (suffix.empty() || fwrite(suffix.data(), 1, suffix.size(), out) == suffix.size());
  std::fill(block.begin(), block.end(), 0xFF);
  for (uint64_t at = 0; ok && at < padding;) {
    size_t take = padding - at < BLOCK ? (size_t)(padding - at) : BLOCK;
    ok = fwrite(block.data(), 1, take, out) == take;
    at += take;
  }
  return fclose(out) == 0 && ok;
}

bool write_grown_package(const std::string &path, CiaPlan plan, const RomfsImage &fs, const std::string &file,
                         uint64_t extra, GrowFill fill) {
  GrownNcch g = grow_ncch(plan.ncch, plan.title_id, fs, file, extra, fill);
  plan.ncch.romfs = fs.bytes;
  CiaLayout at;
  Bytes b = build_cia(plan, &at);
  size_t content = SIZE_MAX;
  for (size_t j = 0; j < at.contents.size(); j++)
    if (plan.contents[j].ncch) content = j;
  if (!at.has_ncch || content == SIZE_MAX || at.contents[content].offset == SIZE_MAX)
    misuse("the NCCH must be a stored content");
  const uint64_t grown = g.head.size() + extra + g.tail.size();
  // What follows the NCCH (later contents, the meta section) moves along unchanged.
  const size_t ncch_end = at.contents[content].offset + at.contents[content].size;
  Bytes suffix(b.begin() + (long)ncch_end, b.end());

  // The content's size and hash over the bytes as they will be written, then the TMD above it.
  put_be64(b, at.chunk(content) + 8, grown);
  put_le64(b, 0x18, ctr_le64(&b[0x18]) - at.contents[content].size + grown);
  std::vector<uint8_t> block(BLOCK, 0);
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) misuse("SHA-256 failed");
  EVP_DigestUpdate(context, g.head.data(), g.head.size());
  each_block(extra, fill, block,
             [&](const uint8_t *data, size_t size) { EVP_DigestUpdate(context, data, size); });
  EVP_DigestUpdate(context, g.tail.data(), g.tail.size());
  uint8_t digest[32];
  if (EVP_DigestFinal_ex(context, digest, nullptr) != 1) misuse("SHA-256 failed");
  EVP_MD_CTX_free(context);
  memcpy(&b[at.chunk(content) + 0x10], digest, 32);
  refresh_hashes(b, at, Refresh::tmd);
  b.resize(at.contents[content].offset);
  return write_out(path, b, g, extra, fill, suffix, 0);
}

bool write_grown_card(const std::string &path, CciPlan plan, const RomfsImage &fs, const std::string &file,
                      uint64_t extra, GrowFill fill, uint64_t padding) {
  GrownNcch g = grow_ncch(plan.ncch, plan.media_id, fs, file, extra, fill);
  plan.ncch.romfs = fs.bytes;
  plan.trailing.clear();
  CciLayout at;
  Bytes b = build_cci(plan, &at);
  const uint64_t grown = g.head.size() + extra + g.tail.size();
  const uint64_t delta = grown - at.partitions[0].size;
  // The later partitions follow partition 0 and move with its end.
  const size_t first_end = at.partitions[0].offset + at.partitions[0].size;
  Bytes suffix(b.begin() + (long)first_end, b.end());
  for (int i = 1; i < 8; i++)
    if (at.partitions[i].size != 0)
      put_le32(b, 0x120 + 8 * i, (uint32_t)((at.partitions[i].offset + delta) / UNIT));
  const uint64_t end = b.size() + delta;
  put_le32(b, 0x124, (uint32_t)(grown / UNIT));
  uint64_t units = plan.image_units;
  if (units == 0) {
    for (units = 1; units * UNIT < end + padding;) units *= 2;
    put_le32(b, 0x104, (uint32_t)units);
  }
  // A padded dump fills the card to its size, as a full dump does.
  if (padding != 0) padding = units * UNIT > end ? units * UNIT - end : 0;
  put_le32(b, 0x300, (uint32_t)end);
  b.resize(at.partitions[0].offset);
  return write_out(path, b, g, extra, fill, suffix, padding);
}

void grow_fill_noise(uint8_t *block, size_t size, uint64_t at) {
  // A counter-based mix, so any block can be made without its predecessors.
  for (size_t i = 0; i < size; i += 8) {
    uint64_t z = (at + i) / 8 + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    size_t take = size - i < 8 ? size - i : 8;
    memcpy(block + i, &z, take);
  }
}
