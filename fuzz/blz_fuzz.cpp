// Coverage-guided fuzzing of BLZ expansion: any input, with the output sized
// from its footer as the loader sizes it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ctr_loader.h"
#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  uint64_t expanded = size + (uint64_t)ctr_le32(data + size - 4);
  if (expanded > (1u << 22)) return 0;  // keep runs fast; the decoder's own limit is tested elsewhere
  std::vector<uint8_t> input(data, data + size);
  std::vector<uint8_t> output((size_t)expanded ? (size_t)expanded : 1);
  orv_ctr_blz(input.data(), size, output.data(), (size_t)expanded);
  return 0;
}
