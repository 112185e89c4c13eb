// Coverage-guided fuzzing of a whole extraction: the input is written to a file
// and extracted into a scratch folder, which is then removed. Whatever the
// input, the run must end without a sanitizer report and leave nothing but a
// complete output folder or nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common.h"
#include "ctr_loader.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string folder = scratch_folder();
  std::string input = folder + "/input.cia";
  write_input(input, data, size);
  std::string output = folder + "/out";
  char error[512];
  char *published = nullptr;
  OrvCtrExtractResult result =
      orv_ctr_extract(input.c_str(), output.c_str(), nullptr, &published, error, sizeof error);
  if (result == ORV_CTR_EXTRACT_OK && !published) abort();
  if (result != ORV_CTR_EXTRACT_OK && (published || orv_path_exists(output.c_str()))) abort();
  free(published);
  // Only the input may remain once the output is gone: no staging folder.
  orv_remove_tree(output.c_str());
  char **names = nullptr;
  size_t count = 0;
  if (orv_list_dir(folder.c_str(), &names, &count) != 0 || count != 1) abort();
  orv_free_strings(names, count);
  return 0;
}
