// A package refused for want of room: the refusal comes before the bulk of the
// input is read, so it takes about as long for 4 GiB as for 64 MiB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ctr_builder.h"
#include "internal.h"

namespace fs = std::filesystem;

static void BM_NoRoomRefusal(benchmark::State &state) {
  fs::path dir = fs::temp_directory_path() / ("orv-bench-refusal-" + std::to_string(state.range(0)));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string input = (dir / "large.cia").string();
  // A valid package grown, sparse, to the size measured: only its tables count.
  if (!write_package(input, build_cia(CiaPlan{}))) {
    state.SkipWithError("cannot write the package");
    return;
  }
  fs::resize_file(input, (uint64_t)state.range(0) << 20);
  std::string out = (dir / "new/out").string();
  CtrHooks hooks = {};
  hooks.free_space = [](void *, const char *) -> uint64_t { return 1000; };
  char error[512];
  for (auto _ : state) {
    OrvCtrExtractResult result =
        ctr_extract(input.c_str(), out.c_str(), nullptr, nullptr, nullptr, error, sizeof error, &hooks);
    if (result != ORV_CTR_EXTRACT_IO) {
      state.SkipWithError(error);
      break;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_NoRoomRefusal)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);
