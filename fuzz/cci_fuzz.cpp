// Coverage-guided fuzzing of the cartridge-image reader: the NCSD header and
// partition table, every partition's NCCH and its hashes (IVFC tree included),
// then the writing of the card files and the application's extraction.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "harness.h"
#include "loader_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &folder = scratch_folder();
  std::string input = folder + "/input.3ds";
  write_input(input, data, size);
  FuzzReader reader(input, size);
  reader.r.input_name = ctr_cci_format.name;
  CtrPackage card = {};
  card.format = &ctr_cci_format;
  bool ok = ctr_cci_format.check(&reader.r, &card);
  reader.agree(ok);
  if (ok) {
    std::string stage = folder + "/stage";
    if (orv_mkdirs(stage.c_str()) != 0) abort();
    ok = ctr_cci_format.write(&reader.r, &card, stage.c_str());
    reader.agree(ok);
    orv_remove_tree(stage.c_str());
  }
  ctr_package_free(&card);
  if (!ok && !documented_failure(reader.r.result, reader.error)) abort();
  return 0;
}
