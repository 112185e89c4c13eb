// Coverage-guided fuzzing of the boot NCCH step (header, ExHeader, ExeFS, code
// image, RomFS, manifest). The input is one NCCH, taken as the whole boot
// content of a package whose title ID is the NCCH's own program ID. A fuzzing
// build lets every digest comparison pass, so mutations reach the checks
// behind the hashes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "harness.h"
#include "loader_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &folder = scratch_folder();
  if (size > (8u << 20)) return 0;
  std::string input = folder + "/boot.app";
  write_input(input, data, size);
  FuzzReader reader(input, size);
  CtrPackage cia = {};
  cia.boot = CtrSpan{0, size};
  cia.title_id = size >= 0x120 ? ctr_le64(data + 0x118) : 0;
  std::string stage = folder + "/stage";
  if (orv_mkdirs(stage.c_str()) != 0) abort();
  bool ok = ctr_ncch_extract(&reader.r, &cia, stage.c_str());
  reader.agree(ok);
  if (!ok && !documented_failure(reader.r.result, reader.error)) abort();
  orv_remove_tree(stage.c_str());
  return 0;
}
