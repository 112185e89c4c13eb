// Coverage-guided fuzzing of a whole extraction: the input is written to a file
// and extracted into a folder inside a parent of its own. After each run:
// the result and the message agree with the table of documented failures;
// nothing but the output exists in the parent (no staging folder, no partial
// output); and a published output is complete, with a manifest that parses and
// names the input's and the code's digests.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "loader_messages.h"

// DLC has no code: a RomFS folder per content the manifest lists instead.
static void check_output(const std::string &out, const uint8_t *data, size_t size) {
  for (const char *entry : {"contents", "exefs", "romfs"})
    if (!orv_is_dir((out + "/" + entry).c_str())) abort();
  std::string manifest = check_manifest(out, data, size);
  bool dlc = manifest.find("\ntitle_kind=dlc\n") != std::string::npos;
  for (const char *entry : {"cia-header.bin", "ncch.bin", "exheader.bin", "exefs/.code", "manifest.ini"})
    if (orv_is_file((out + "/" + entry).c_str()) !=
        (!dlc || strcmp(entry, "cia-header.bin") == 0 || strcmp(entry, "manifest.ini") == 0))
      abort();
  if (!dlc) return;
  std::string contents = value_of(manifest, "contents") + ",";
  for (size_t at = 0; at < contents.size(); at += 5)
    if (at + 4 >= contents.size() || contents[at + 4] != ',' ||
        !orv_is_dir((out + "/romfs/" + contents.substr(at, 4)).c_str()))
      abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  extract_and_check(data, size, "cia", check_output);
  return 0;
}
