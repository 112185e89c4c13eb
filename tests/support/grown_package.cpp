// Large packages streamed to disk: the grown file's bytes are made block by
// block while the content hash is computed, so memory stays that of the small
// package the builder made.
#include "grown_package.h"

#include <openssl/evp.h>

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

bool write_grown_package(const std::string &path, CiaPlan plan, const RomfsImage &fs, const std::string &file,
                         uint64_t extra, GrowFill fill) {
  if (extra % UNIT != 0) misuse("growth must be whole media units");
  plan.ncch.romfs = fs.bytes;
  CiaLayout at;
  Bytes b = build_cia(plan, &at);
  size_t content = SIZE_MAX;
  for (size_t j = 0; j < at.contents.size(); j++)
    if (plan.contents[j].ncch) content = j;
  if (!at.has_ncch || content == SIZE_MAX || at.contents[content].offset + at.contents[content].size != b.size())
    misuse("the NCCH must be the package's last section");
  size_t region = at.ncch.romfs.offset;
  size_t record = region + fs.file_record(file);
  size_t split = region + fs.level3 + fs.level3_size;
  if (ctr_le64(&b[record + 0x10]) != 0 || region + fs.data + ctr_le64(&b[record + 0x08]) != split)
    misuse("the grown file must be empty and end level 3");

  // Sizes, from the file record up to the archive header.
  uint32_t units = (uint32_t)(extra / UNIT);
  size_t header = at.ncch.header;
  put_le64(b, record + 0x10, extra);
  put_le64(b, region + 0x44, fs.level3_size + extra);
  put_le32(b, header + 0x104, ctr_le32(&b[header + 0x104]) + units);
  put_le32(b, header + 0x1B4, ctr_le32(&b[header + 0x1B4]) + units);
  put_be64(b, at.chunk(content) + 8, ctr_be64(&b[at.chunk(content) + 8]) + extra);
  put_le64(b, 0x18, ctr_le64(&b[0x18]) + extra);
  refresh_ncch_hashes(b, at.ncch);

  // The content's hash over the bytes as they will be written.
  std::vector<uint8_t> block(BLOCK, 0);
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) misuse("SHA-256 failed");
  size_t start = at.contents[content].offset;
  EVP_DigestUpdate(context, &b[start], split - start);
  each_block(extra, fill, block, [&](const uint8_t *data, size_t size) { EVP_DigestUpdate(context, data, size); });
  EVP_DigestUpdate(context, b.data() + split, b.size() - split);
  uint8_t digest[32];
  if (EVP_DigestFinal_ex(context, digest, nullptr) != 1) misuse("SHA-256 failed");
  EVP_MD_CTX_free(context);
  memcpy(&b[at.chunk(content) + 0x10], digest, 32);
  refresh_hashes(b, at, Refresh::tmd);

  FILE *out = fopen(path.c_str(), "wb");
  if (!out) return false;
  bool ok = fwrite(b.data(), 1, split, out) == split;
  if (fill)
    each_block(extra, fill, block,
               [&](const uint8_t *data, size_t size) { ok = ok && fwrite(data, 1, size, out) == size; });
  ok = fclose(out) == 0 && ok;
  if (!ok) return false;
  std::error_code error;
  if (!fill) {
    // Zeros: extend the file instead of writing them.
    std::filesystem::resize_file(path_of(path), split + extra, error);
    if (error) return false;
  }
  out = fopen(path.c_str(), "ab");
  if (!out) return false;
  size_t tail = b.size() - split;
  ok = tail == 0 || fwrite(b.data() + split, 1, tail, out) == tail;
  return fclose(out) == 0 && ok;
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
