// Coverage-guided fuzzing of a whole extraction: the input is written to a file
// and extracted into a folder inside a parent of its own. After each run:
// the result and the message agree with the table of documented failures;
// nothing but the output exists in the parent (no staging folder, no partial
// output); and a published output is complete, with a manifest that parses and
// names the input's and the code's digests.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "loader_messages.h"

static void check_output(const std::string &out, const uint8_t *data, size_t size) {
  for (const char *entry : {"contents", "exefs", "romfs"})
    if (!orv_is_dir((out + "/" + entry).c_str())) abort();
  for (const char *entry : {"cia-header.bin", "ncch.bin", "exheader.bin", "exefs/.code", "manifest.ini"})
    if (!orv_is_file((out + "/" + entry).c_str())) abort();
  check_manifest(out, data, size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &folder = scratch_folder();
  std::string input = folder + "/input.cia";
  write_input(input, data, size);
  std::string parent = folder + "/parent";
  if (orv_mkdirs(parent.c_str()) != 0) abort();
  std::string output = parent + "/out";
  char error[512];
  char *published = nullptr;
  OrvCtrExtractResult result =
      orv_ctr_extract(input.c_str(), output.c_str(), nullptr, &published, error, sizeof error);
  if (result == ORV_CTR_EXTRACT_OK) {
    if (!published || error[0] || names_in(parent) != std::vector<std::string>{"out"}) abort();
    check_output(output, data, size);
  } else {
    if (published || !documented_failure(result, error) || !names_in(parent).empty()) abort();
  }
  free(published);
  if (names_in(folder) != std::vector<std::string>{"input.cia", "parent"}) abort();
  orv_remove_tree(output.c_str());
  return 0;
}
