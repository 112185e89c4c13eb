// Coverage-guided fuzzing of the IVFC check: the input is one RomFS region
// (IVFC header, master hash, level 3, levels 1 and 2) whose hash tree is
// checked, its whole length counted as covered by the NCCH's own hash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "harness.h"
#include "loader_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &folder = scratch_folder();
  std::string input = folder + "/romfs.bin";
  write_input(input, data, size);
  FuzzReader reader(input, size);
  bool ok = ctr_ivfc_verify(&reader.r, CtrSpan{0, size}, size);
  reader.agree(ok);
  if (!ok && !documented_failure(reader.r.result, reader.error)) abort();
  return 0;
}
