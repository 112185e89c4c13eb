// Coverage-guided fuzzing of a 3DSX extraction: header, relocation headers,
// relocation of the segments, SMDH and RomFS. The input is written as a .3dsx
// file and extracted whole into a parent folder of its own. After each run:
// the result and the message agree with the table of documented failures;
// nothing but the output exists in the parent; and a published output holds
// the header copy, a code image of exactly the manifest's pages at the
// application base, and a manifest that parses and names both digests.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "loader_messages.h"

static void check_output(const std::string &out, const uint8_t *data, size_t size) {
  for (const char *entry : {"exefs", "romfs"})
    if (!orv_is_dir((out + "/" + entry).c_str())) abort();
  for (const char *entry : {"3dsx-header.bin", "exefs/.code", "manifest.ini"})
    if (!orv_is_file((out + "/" + entry).c_str())) abort();
  std::string manifest = check_manifest(out, data, size);
  if (value_of(manifest, "title_id") != "0000000000000000" || value_of(manifest, "entry") != "0x00100000" ||
      value_of(manifest, "text_address") != "0x00100000" || value_of(manifest, "stack_size") != "0x00000000")
    abort();
  uint64_t pages = 0;
  for (const char *key : {"text_pages", "ro_pages", "data_pages"})
    pages += strtoull(value_of(manifest, key).c_str(), nullptr, 10);
  size_t length = 0;
  char *code = orv_read_file((out + "/exefs/.code").c_str(), &length);
  if (!code) abort();
  free(code);
  if (length != pages * 4096 || 0x00100000 + length > 0x04000000) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  extract_and_check(data, size, "3dsx", check_output);
  return 0;
}
