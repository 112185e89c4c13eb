// Coverage-guided fuzzing of the boot NCCH step (header, ExHeader, ExeFS, code
// image, RomFS, manifest). The input is one NCCH; its hashes are recomputed
// before each run so that mutations reach the checks behind them instead of
// stopping at a digest mismatch.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "internal.h"
#include "scratch.h"

static void sha256(const uint8_t *data, size_t size, uint8_t *digest) {
  EVP_Digest(data, size, digest, nullptr, EVP_sha256(), nullptr);
}

// Recomputes, where the fields point inside the bytes, the ExHeader hash, the
// ExeFS file hashes and the ExeFS and RomFS superblock hashes.
static void fix_hashes(std::vector<uint8_t> &b) {
  if (b.size() < 0xA00) return;
  uint8_t *h = b.data();
  memcpy(h + 0x400, h + 0x118, 8);  // ExHeader program ID = NCCH program ID
  sha256(h + 0x200, 0x400, h + 0x160);
  uint64_t exefs = (uint64_t)ctr_le32(h + 0x1A0) * 0x200, exefs_size = (uint64_t)ctr_le32(h + 0x1A4) * 0x200;
  if (exefs_size >= 0x200 && ctr_fits(b.size(), exefs, exefs_size)) {
    uint8_t *x = h + exefs;
    for (int i = 0; i < 10; i++) {
      uint64_t offset = (uint64_t)ctr_le32(x + 16 * i + 8) + 0x200, size = ctr_le32(x + 16 * i + 12);
      if (x[16 * i] && ctr_fits(exefs_size, offset, size)) sha256(x + offset, size, x + 0x1E0 - 32 * i);
    }
    uint64_t hashed = (uint64_t)ctr_le32(h + 0x1A8) * 0x200;
    if (hashed <= exefs_size) sha256(x, hashed, h + 0x1C0);
  }
  uint64_t romfs = (uint64_t)ctr_le32(h + 0x1B0) * 0x200, romfs_size = (uint64_t)ctr_le32(h + 0x1B4) * 0x200;
  uint64_t hashed = (uint64_t)ctr_le32(h + 0x1B8) * 0x200;
  if (ctr_fits(b.size(), romfs, romfs_size) && hashed <= romfs_size) sha256(h + romfs, hashed, h + 0x1E0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string folder = scratch_folder();
  if (size > (8u << 20)) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  fix_hashes(bytes);
  std::string input = folder + "/boot.app";
  write_input(input, bytes.data(), bytes.size());

  CtrReader r = {};
  char error[512];
  r.error = error;
  r.error_size = sizeof error;
  r.input = fopen(input.c_str(), "rb");
  if (!r.input) abort();
  r.size = bytes.size();
  CtrCia cia = {};
  cia.boot = CtrSpan{0, bytes.size()};
  cia.title_id = bytes.size() >= 0x120 ? ctr_le64(bytes.data() + 0x118) : 0;
  std::string stage = folder + "/stage";
  if (orv_mkdirs(stage.c_str()) != 0) abort();
  bool ok = ctr_ncch_extract(&r, &cia, stage.c_str());
  if (ok != (r.result == ORV_CTR_EXTRACT_OK)) abort();
  fclose(r.input);
  orv_remove_tree(stage.c_str());
  return 0;
}
