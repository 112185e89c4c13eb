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
  extract_and_check(data, size, "cia", check_output);
  return 0;
}
