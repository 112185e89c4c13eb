// Coverage-guided fuzzing of the CIA container: validation of the header,
// ticket, TMD and contents, then the writing of the contents and raw sections.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "harness.h"
#include "loader_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &folder = scratch_folder();
  std::string input = folder + "/input.cia";
  write_input(input, data, size);
  FuzzReader reader(input, size);
  CtrPackage cia = {};
  bool ok = ctr_cia_load(&reader.r, &cia);
  reader.agree(ok);
  if (ok) {
    std::string stage = folder + "/stage";
    if (orv_mkdirs(stage.c_str()) != 0) abort();
    ok = ctr_cia_contents(&reader.r, &cia, stage.c_str());
    reader.agree(ok);
    orv_remove_tree(stage.c_str());
  }
  ctr_package_free(&cia);
  if (!ok && !documented_failure(reader.r.result, reader.error)) abort();
  return 0;
}
