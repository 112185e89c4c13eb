// Whole extractions at the size limits: a valid package just under the input
// limit writes about twice its size and extracts; a CIA of 4 GiB extracts and
// one byte more is refused; a 4 GiB package without room is refused before its
// bulk is read; a small package whose RomFS files all share one block is still
// stopped at 1 GiB of output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "child.h"
#include "common.h"
#include "grown_package.h"
#include "host.h"
#include "internal.h"
#include "tree.h"

namespace {

const uint64_t MiB = 1 << 20;

struct Outcome {
  OrvCtrExtractResult result;
  std::string error;
};

Outcome extract(const std::string &input, const std::string &output) {
  char error[512];
  OrvCtrExtractResult result =
      ctr_extract(input.c_str(), output.c_str(), nullptr, nullptr, nullptr, error, sizeof error, nullptr);
  return Outcome{result, error};
}

// `size` bytes of a file read from `at`.
std::string read_part(const std::string &path, uint64_t at, size_t size) {
  std::string bytes(size, '\xff');
  std::ifstream file(path_of(path), std::ios::binary);
  file.seekg((std::streamoff)at);
  file.read(bytes.data(), (std::streamsize)size);
  return file ? bytes : std::string();
}

}  // namespace

// The package's content is written whole and its RomFS file again: about 2 GiB
// from a sparse input, more than the old fixed bound of 1 GiB.
TEST(LargePackage, JustUnderTheInputLimitExtracts) {
  ScratchDir dir;
  const uint64_t extra = 1024 * MiB - 2 * MiB;
  // Without a hash tree, which would take the package past the limit.
  RomfsOptions options;
  options.hash_tree = false;
  RomfsImage fs = build_romfs({{"readme.txt", "large"}, {"movie/intro.bin", ""}}, options);
  std::string input = dir / "large.cia";
  ASSERT_TRUE(write_grown_package(input, CiaPlan{}, fs, "movie/intro.bin", extra, nullptr));
  OrvU64 size = orv_file_size(input.c_str());
  ASSERT_GT(size, extra);
  ASSERT_LE(size, 1024 * MiB);

  std::string out = dir / "out";
  Outcome run = extract(input, out);
  ASSERT_EQ(run.result, ORV_CTR_EXTRACT_OK) << run.error;
  std::string movie = out + "/romfs/movie/intro.bin";
  EXPECT_EQ(orv_file_size(movie.c_str()), extra);
  EXPECT_EQ(read_part(movie, extra - MiB, MiB), std::string(MiB, '\0'));
  EXPECT_EQ(read_bytes(out + "/romfs/readme.txt"), "large");
  EXPECT_GT(orv_file_size((out + "/contents/00000000.app").c_str()), extra);
  orv_remove_tree(out.c_str());
}

// A CIA as large as a card: its tail past the sections is part of the input,
// hashed by both passes but written nowhere. Sparse, so quick to make.
TEST(LargePackage, CiaOfFourGiBExtractsAndOneByteMoreIsRefused) {
  ScratchDir dir;
  std::string input = dir / "four.cia";
  ASSERT_TRUE(write_package(input, build_cia(CiaPlan{})));
  ASSERT_TRUE(set_size(input, 4096 * MiB));

  std::string out = dir / "out";
  Outcome run = extract(input, out);
  ASSERT_EQ(run.result, ORV_CTR_EXTRACT_OK) << run.error;
  EXPECT_TRUE(entry_exists(out + "/contents/00000000.app"));
  EXPECT_TRUE(entry_exists(out + "/manifest.ini"));
  orv_remove_tree(out.c_str());

  ASSERT_TRUE(set_size(input, 4096 * MiB + 1));
  run = extract(input, out);
  EXPECT_EQ(run.result, ORV_CTR_EXTRACT_LIMIT);
  EXPECT_EQ(run.error, "CIA exceeds 4 GiB input limit");
  EXPECT_FALSE(entry_exists(out));
}

// Without room for it, a 4 GiB package is refused after its tables alone are
// read: no pass over the whole input has begun, nothing is created.
TEST(LargePackage, NoRoomIsRefusedBeforeTheBulkIsRead) {
  ScratchDir dir;
  std::string input = dir / "four.cia";
  ASSERT_TRUE(write_package(input, build_cia(CiaPlan{})));
  ASSERT_TRUE(set_size(input, 4096 * MiB));
  OrvCtrFacts facts = {};
  uint64_t read = 0;
  OrvCtrRequest request = {};
  request.facts = &facts;
  request.context = &read;
  request.progress = [](void *context, uint64_t done, uint64_t) { *(uint64_t *)context = done; };
  CtrHooks hooks = {};
  hooks.free_space = [](void *, const char *) -> uint64_t { return 1000; };
  char error[512];
  std::string out = dir / "new/out";
  OrvCtrExtractResult result =
      ctr_extract(input.c_str(), out.c_str(), nullptr, &request, nullptr, error, sizeof error, &hooks);
  EXPECT_EQ(result, ORV_CTR_EXTRACT_IO);
  EXPECT_EQ(std::string(error), "not enough free space: the extraction needs " +
                                    std::to_string(facts.space_needed) + " bytes, 1000 available");
  EXPECT_GT(facts.space_needed, 1000u);
  EXPECT_LT(read, 1 * MiB);
  EXPECT_FALSE(entry_exists(dir / "new"));
  free(facts.contents);
  free(facts.output);
}

// 33 files of one shared 32 MiB block: a 33 MiB package asking for 1.03 GiB.
TEST(LargePackage, SharedBlocksStillStopAtOneGiB) {
  ScratchDir dir;
  const size_t block = 32 * MiB;
  std::vector<RomfsEntry> tree = {{"f00", std::string(block, 'b')}};
  for (int i = 1; i <= 32; i++) tree.emplace_back("f" + std::to_string(100 + i).substr(1), "");
  RomfsImage fs = build_romfs(tree);
  uint64_t shared = ctr_le64(&fs.bytes[fs.file_record("f00") + 0x08]);
  for (size_t i = 1; i < tree.size(); i++) {
    put_u64(fs.bytes, fs.file_record(tree[i].path) + 0x08, shared);
    put_u64(fs.bytes, fs.file_record(tree[i].path) + 0x10, block);
  }
  CiaPlan plan;
  plan.ncch.romfs = fs.bytes;
  std::string input = dir / "shared.cia";
  ASSERT_TRUE(write_package(input, build_cia(plan)));

  std::string out = dir / "out";
  Outcome run = extract(input, out);
  EXPECT_EQ(run.result, ORV_CTR_EXTRACT_LIMIT);
  EXPECT_EQ(run.error, "extraction exceeds 1 GiB / 100000-entry limit");
  EXPECT_FALSE(entry_exists(out));
  EXPECT_TRUE(entries_starting_with(dir.path, ".orv-").empty());
}
