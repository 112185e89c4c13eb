// Coverage-guided fuzzing of the RomFS walk: the input is one RomFS region
// (IVFC header, level 3 header, tables and data), extracted below a stage.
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
  std::string stage = folder + "/stage";
  if (orv_mkdirs(stage.c_str()) != 0) abort();
  bool ok = ctr_romfs_extract(&reader.r, CtrSpan{0, size}, stage.c_str());
  reader.agree(ok);
  if (!ok && !documented_failure(reader.r.result, reader.error)) abort();
  orv_remove_tree(stage.c_str());
  return 0;
}
