// Extraction of a RomFS of 20000 files: validation, the walk and the writes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "internal.h"
#include "romfs_builder.h"

namespace {

const int FILES = 20000;

// 20000 small files in 100 folders of 10 subfolders each, as games lay out assets.
std::vector<RomfsEntry> tree() {
  std::vector<RomfsEntry> entries;
  for (int i = 0; i < FILES; i++) {
    char path[64];
    // The path follows from the index alone: file 12345 becomes area45/set3/asset12345.bin.
    // Indexes equal modulo 1000 share a subfolder, which gives 20 files in each.
    snprintf(path, sizeof path, "area%02d/set%d/asset%05d.bin", i % 100, (i / 100) % 10, i);
    // Sizes run from 16 to 63 bytes, so per-file work outweighs copying.
    entries.push_back({path, std::string(16 + i % 48, (char)('a' + i % 26))});
  }
  return entries;
}

void BM_RomfsExtract20000Files(benchmark::State &state) {
  const RomfsImage fs = build_romfs(tree());
  char folder[] = "/tmp/orv-bench-XXXXXX";
  if (!mkdtemp(folder)) {
    state.SkipWithError("cannot make a scratch folder");
    return;
  }
  std::string input = std::string(folder) + "/romfs.bin";
  FILE *out = fopen(input.c_str(), "wb");
  bool written = out && fwrite(fs.bytes.data(), 1, fs.bytes.size(), out) == fs.bytes.size();
  // Closing flushes buffered bytes, so a failure here also means the input is incomplete.
  if (out) written = fclose(out) == 0 && written;
  FILE *in = written ? fopen(input.c_str(), "rb") : nullptr;
  if (!in) {
    state.SkipWithError("cannot write the RomFS input");
    orv_remove_tree(folder);
    return;
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new stage name each round keeps one extraction from meeting another's files; making and
    // removing the stage stay off the clock.
    std::string stage = std::string(folder) + "/stage" + std::to_string(round++);
    orv_mkdirs(stage.c_str());
    char error[512] = "";
    // Built anew each round, so no result or message carries over from the previous one.
    CtrReader r{in, fs.bytes.size(), 0, 0, ORV_CTR_EXTRACT_OK, error, sizeof error, nullptr};
    state.ResumeTiming();
    bool ok = ctr_romfs_extract(&r, CtrSpan{0, fs.bytes.size()}, stage.c_str());
    state.PauseTiming();
    orv_remove_tree(stage.c_str());
    state.ResumeTiming();
    // Checked only after the stage is removed and the timer resumed, so a failed round leaves the
    // loop in the same state as a good one.
    if (!ok) {
      state.SkipWithError(error);
      break;
    }
  }
  fclose(in);
  orv_remove_tree(folder);
  state.SetItemsProcessed((int64_t)state.iterations() * FILES);
}
BENCHMARK(BM_RomfsExtract20000Files)->Unit(benchmark::kMillisecond);

}  // namespace
